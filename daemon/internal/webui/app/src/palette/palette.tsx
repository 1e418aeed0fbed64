import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { fuzzyRank } from "../fuzzy";
import { formatBinding } from "../keys/bindings";
import { allCommands, bindingsOf } from "../keys/commands";
import { focusLater } from "../project/ops";
import { navigate } from "../route";
import { projects, selectProject } from "../state";
import { goItems, rankCommands, rankGo } from "./items";

// A pick list stands in for the palette's own modes, e.g. to choose the
// workstream of a new session.
export interface Pick {
  title: string;
  placeholder: string;
  items: { id: string; label: string; detail?: string; run: () => void }[];
}

type Open = { query: string; pick?: Pick; n: number };
export const palette = signal<Open | null>(null);
let opened = 0;

export function openPalette(query: string, pick?: Pick): void {
  palette.value = { query, pick, n: ++opened };
}

export const closePalette = () => void (palette.value = null);

interface Row {
  key: string;
  label: string;
  detail?: string;
  shortcut?: string;
  run: () => void;
}

function goTo(projectId: string, id: string, kind: string) {
  navigate({ name: "home" });
  selectProject(projectId);
  if (kind !== "project") focusLater(id);
}

function rowsFor(query: string, pick?: Pick): { rows: Row[]; placeholder: string; empty: string; label: string } {
  if (pick) {
    const rows = fuzzyRank(query, pick.items, (it) => it.label + " " + (it.detail ?? "")).map((it) => ({ key: it.id, ...it }));
    return { rows, placeholder: pick.placeholder, empty: "No matching items", label: pick.title };
  }
  if (query.startsWith(">")) {
    const rows = rankCommands(query.slice(1), allCommands()).map((c) => {
      const b = bindingsOf(c.id)[0];
      return { key: c.id, label: c.label, shortcut: b ? formatBinding(b) : undefined, run: c.run };
    });
    return { rows, placeholder: "Type the name of a command", empty: "No matching commands", label: "Command palette" };
  }
  const rows = rankGo(query, goItems(projects.value ?? [])).map((g) => ({
    key: g.kind + ":" + g.id,
    label: g.label,
    detail: g.detail,
    run: () => goTo(g.projectId, g.id, g.kind),
  }));
  return { rows, placeholder: "Go to a project, workstream or session (type > for commands)", empty: "No matching items", label: "Go to" };
}

// Palette is the modal of "Go to" and the commands. It lets the global
// shortcuts through (data-pass-keys), so F1 inside it switches to commands.
export function Palette() {
  const open = palette.value;
  if (!open) return null;
  return <PaletteDialog key={open.n} open={open} />;
}

function PaletteDialog(props: { open: Open }) {
  const [query, setQuery] = useState(props.open.query);
  const [at, setAt] = useState(0);
  const ref = useRef<HTMLDialogElement>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const d = ref.current!;
    const before = document.activeElement as HTMLElement | null;
    if (!d.open) d.showModal();
    input.current?.focus();
    return () => {
      if (d.open) d.close();
      // A command that moved the focus keeps it.
      if (document.activeElement === document.body || document.activeElement === null) before?.focus?.();
    };
  }, []);
  const { rows, placeholder, empty, label } = rowsFor(query, props.open.pick);
  const active = rows.length ? Math.min(at, rows.length - 1) : -1;
  useLayoutEffect(() => {
    ref.current?.querySelector(".palette-row.active")?.scrollIntoView?.({ block: "nearest" });
  });
  const choose = (r: Row | undefined) => {
    if (!r) return;
    closePalette();
    r.run();
  };
  return (
    <dialog
      ref={ref}
      class="dialog palette"
      aria-label={label}
      data-pass-keys=""
      onCancel={(e) => {
        e.preventDefault();
        closePalette();
      }}
      onMouseDown={(e) => {
        if (e.target === ref.current) closePalette();
      }}
    >
      <input
        ref={input}
        class="palette-input"
        role="combobox"
        aria-expanded="true"
        aria-controls="palette-list"
        aria-activedescendant={active >= 0 ? "palette-row-" + active : undefined}
        aria-label={label}
        placeholder={placeholder}
        value={query}
        onInput={(e) => {
          setQuery((e.target as HTMLInputElement).value);
          setAt(0);
        }}
        onKeyDown={(e) => {
          const n = rows.length;
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            if (n) setAt((active + (e.key === "ArrowDown" ? 1 : -1) + n) % n);
          } else if (e.key === "Enter") {
            e.preventDefault();
            choose(rows[active]);
          }
        }}
      />
      <ul class="palette-list" id="palette-list" role="listbox" aria-label={label}>
        {rows.length === 0 && <li class="muted palette-empty">{empty}</li>}
        {rows.map((r, i) => (
          <li
            key={r.key}
            id={"palette-row-" + i}
            role="option"
            aria-selected={i === active}
            class={"palette-row" + (i === active ? " active" : "")}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => choose(r)}
          >
            <span class="palette-label">{r.label}</span>
            {r.detail && <span class="muted palette-detail">{r.detail}</span>}
            {r.shortcut && <kbd class="palette-key">{r.shortcut}</kbd>}
          </li>
        ))}
      </ul>
    </dialog>
  );
}
