// Commands that the project view offers for its list: the actions of the
// current workstream or session, and a new session in the right workstream.
import { useEffect, useRef } from "preact/hooks";
import { openPalette } from "../palette/palette";
import { offlineReason } from "../state";
import type { MenuItem } from "../ui/menu";
import { subjectLabel, useCommands, type Command } from "./commands";

// The list item that last held the focus: the palette takes the focus
// away, and its commands still act on that item.
let lastItem: HTMLElement | null = null;
if (typeof document !== "undefined")
  document.addEventListener("focusin", (e) => {
    const el = (e.target as HTMLElement | null)?.closest?.<HTMLElement>(".project-view [data-nav]");
    if (el) lastItem = el;
  });

// currentItem is the workstream card or session row that the keys act on:
// the one focused last while it is still shown, else the list's tab stop.
export function currentItem(doc: Document = document): HTMLElement | null {
  if (lastItem?.isConnected) return lastItem;
  return doc.querySelector<HTMLElement>(".project-view [data-nav][tabindex='0']");
}

const currentCardId = () => currentItem()?.closest<HTMLElement>("[data-nav='card']")?.dataset.id ?? "";

// The workstreams that can take a new session now, by ID.
const starters = new Map<string, { name: string; run: () => void }>();

// useSessionStarter lists a workstream as able to start a session while
// it can.
export function useSessionStarter(id: string, name: string, can: boolean, run: () => void): void {
  const ref = useRef({ name, run });
  ref.current = { name, run };
  useEffect(() => {
    if (!can) return;
    const entry = { get name() { return ref.current.name; }, run: () => ref.current.run() };
    starters.set(id, entry);
    return () => {
      if (starters.get(id) === entry) starters.delete(id);
    };
  }, [id, can]);
}

// newSessionCommand starts a session in the current workstream, or the
// only one that can take it; with several it asks which.
export function newSessionCommand(): Command | null {
  const off = !!offlineReason.value;
  const cur = starters.get(currentCardId());
  const one = cur ?? (starters.size === 1 ? [...starters.values()][0] : undefined);
  if (one) return { id: "newSession", label: subjectLabel("Workstream", one.name, "New session"), run: one.run, disabled: off };
  if (starters.size === 0) return null;
  const list = [...starters.entries()];
  return {
    id: "newSession",
    label: "New session…",
    disabled: off,
    run: () =>
      openPalette("", {
        title: "New session in",
        placeholder: "Choose the workstream to start a session in",
        items: list.map(([id, s]) => ({ id, label: s.name, run: s.run })),
      }),
  };
}

// useItemCommands offers an item's menu as commands while the item (or,
// for a workstream, one of its sessions) is the current one.
export function useItemCommands(kind: "Workstream" | "Session", id: string, name: string, menu: MenuItem[]): void {
  useCommands(() => {
    const cur = currentItem();
    if (!cur) return [];
    const mine = kind === "Session" ? cur.dataset.nav === "session" && cur.dataset.id === id : currentCardId() === id;
    if (!mine) return [];
    const off = !!offlineReason.value;
    return menu
      .filter((m) => !(kind === "Workstream" && m.label === "New session"))
      .map((m) => ({ id: `${kind}:${id}:${m.label}`, label: subjectLabel(kind, name, m.label), run: m.run, disabled: off || m.disabled }));
  });
}
