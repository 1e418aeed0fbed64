import { useEffect, useRef } from "preact/hooks";
import { isMac, parseBinding, type Binding } from "./bindings";

export interface Command {
  id: string;
  label: string;
  run: () => void;
  disabled?: boolean;
}

// Sources are asked for their commands when the palette opens, so a view
// offers what fits its state at that moment.
type Source = () => Command[];
const sources = new Set<{ get: Source }>();

export function addCommands(get: Source): () => void {
  const s = { get };
  sources.add(s);
  return () => void sources.delete(s);
}

// useCommands offers a component's commands while it is mounted; the
// latest render's list is the one asked for.
export function useCommands(get: Source): void {
  const ref = useRef(get);
  ref.current = get;
  useEffect(() => addCommands(() => ref.current()), []);
}

export function allCommands(): Command[] {
  const out: Command[] = [];
  for (const s of sources) out.push(...s.get());
  return out;
}

// The built-in key bindings, in the order the help lists them.
export const bindingSpecs: { id: string; keys: string[] }[] = [
  { id: "showCommands", keys: ["mod+shift+p", "F1"] },
  { id: "quickOpen", keys: ["mod+p"] },
  { id: "openSettings", keys: ["mod+,"] },
  { id: "showShortcuts", keys: ["mod+k mod+s", "?"] },
  { id: "newSession", keys: [isMac ? "ctrl+shift+backquote" : "mod+shift+backquote"] },
];

export const bindingsOf = (id: string): Binding[] => (bindingSpecs.find((b) => b.id === id)?.keys ?? []).map(parseBinding);

// elide shortens a long name in its middle.
export function elide(s: string, max = 40): string {
  if (s.length <= max) return s;
  const head = Math.ceil((max - 1) / 2);
  return s.slice(0, head) + "…" + s.slice(s.length - (max - 1 - head));
}

// subjectLabel is the palette label of an action on a named thing:
// Workstream "name": Rename.
export const subjectLabel = (kind: "Project" | "Workstream" | "Session", name: string, action: string) =>
  `${kind} "${elide(name)}": ${action}`;
