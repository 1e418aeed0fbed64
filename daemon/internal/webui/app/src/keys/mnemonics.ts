// Alt-letter mnemonics. Buttons carry their letter in data-mnemonic
// ("auto" takes the first free letter or digit of the button's label).
// Only the innermost area is in reach: an open dialog or menu, else the
// form holding the focus, else the current list item and the page areas.
import { codeChar, isMac, isTextTarget } from "./bindings";

// The letters a list item keeps for itself, used or not.
export const itemReserved = ["o", "n", "s", "r", "d"];

const labelOf = (el: HTMLElement) => (el.getAttribute("aria-label") || el.textContent || "").toLowerCase();

// firstFree is the first letter or digit of label not yet taken.
export function firstFree(label: string, taken: Set<string>): string {
  for (const ch of label.toLowerCase()) if (/[a-z0-9]/.test(ch) && !taken.has(ch)) return ch;
  return "";
}

const hidden = (el: HTMLElement) => el.closest("[hidden]") !== null;

// own lists the mnemonic buttons of an area that no nested area (dialog,
// menu, form or other item) claims.
function own(area: Element, stop: string): HTMLElement[] {
  return [...area.querySelectorAll<HTMLElement>("[data-mnemonic]")].filter((el) => {
    if (hidden(el)) return false;
    const inner = el.parentElement?.closest(stop);
    return !inner || inner === area || !area.contains(inner);
  });
}

// claim gives each button of an area its letter: fixed letters first,
// then the reserved ones are kept, then the "auto" buttons take theirs.
function claim(out: Map<string, HTMLElement>, taken: Set<string>, els: HTMLElement[], reserve: string[] = []) {
  for (const el of els) {
    const l = el.dataset.mnemonic!;
    if (l === "auto" || taken.has(l)) continue;
    out.set(l, el);
    taken.add(l);
  }
  for (const l of reserve) taken.add(l);
  for (const el of els) {
    if (el.dataset.mnemonic !== "auto") continue;
    const l = firstFree(labelOf(el), taken);
    if (!l) continue;
    out.set(l, el);
    taken.add(l);
  }
}

const layerStop = "dialog, [role='menu']";
const areaStop = "dialog, [role='menu'], form, [data-nav]";
// topLayer is the open dialog or menu that holds the focus, else the last
// one open: a modal keeps the focus inside itself.
function topLayer(doc: Document): Element | null {
  const active = doc.activeElement;
  const near = active && active !== doc.body ? active.closest("[role='menu'], dialog[open]") : null;
  if (near) return near;
  const menus = [...doc.querySelectorAll("[role='menu']")];
  const dialogs = [...doc.querySelectorAll("dialog[open]")];
  const d = dialogs.at(-1) ?? null;
  const m = menus.filter((x) => !d || d.contains(x)).at(-1);
  return m ?? d;
}

// currentItem is the list item in reach: the focused one (or the one
// holding the focus), else with the focus nowhere the list's tab stop.
function currentItem(doc: Document): Element | null {
  const active = doc.activeElement;
  if (active && active !== doc.body) return active.closest("[data-nav]");
  return doc.querySelector("[data-nav][tabindex='0']");
}

// inReach maps each letter to the button it presses now.
export function inReach(doc: Document = document): Map<string, HTMLElement> {
  const out = new Map<string, HTMLElement>();
  const taken = new Set<string>();
  const layer = topLayer(doc);
  if (layer) {
    claim(out, taken, own(layer, layerStop));
    return out;
  }
  const active = doc.activeElement;
  const form = active && active !== doc.body ? active.closest("form") : null;
  if (form) {
    claim(out, taken, own(form, layerStop));
    return out;
  }
  const item = currentItem(doc);
  if (item) {
    claim(out, taken, own(item, areaStop), itemReserved);
  }
  // Page areas: everything outside lists, forms, dialogs and menus.
  const page = [...doc.querySelectorAll<HTMLElement>("[data-mnemonic]")].filter((el) => !hidden(el) && !el.closest(areaStop));
  claim(out, taken, page);
  return out;
}

// letterOf reads the mnemonic an Alt stroke asks for, by physical key so
// that the layout's Alt characters do not get in the way.
export function letterOf(e: Pick<KeyboardEvent, "code" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey">): string {
  if (!e.altKey || e.ctrlKey || e.metaKey) return "";
  const c = codeChar(e.code);
  return e.shiftKey ? c.toUpperCase() : c;
}

const shownAttr = "data-mnemonic-shown";

export function hideLetters(doc: Document = document): void {
  for (const el of doc.querySelectorAll(`[${shownAttr}]`)) el.removeAttribute(shownAttr);
}

export function showLetters(doc: Document = document): void {
  hideLetters(doc);
  for (const [l, el] of inReach(doc)) el.setAttribute(shownAttr, l);
}

// onMnemonicKey handles one keydown; it returns true when it pressed a
// button (or swallowed the stroke of a disabled one).
export function onMnemonicKey(e: KeyboardEvent, doc: Document = document, mac = isMac): boolean {
  if (e.key === "Alt") {
    if (!e.repeat) showLetters(doc);
    return false;
  }
  hideLetters(doc);
  const l = letterOf(e);
  if (!l) return false;
  if (mac && (isTextTarget(e.target) || doc.querySelector("dialog[open]"))) return false;
  const el = inReach(doc).get(l);
  if (!el) return false;
  e.preventDefault();
  if (!(el as HTMLButtonElement).disabled && el.getAttribute("aria-disabled") !== "true") el.click();
  return true;
}

// followMnemonics wires the handlers to a window; it returns the teardown.
export function followMnemonics(win: Window = window): () => void {
  const doc = win.document;
  const down = (e: KeyboardEvent) => void onMnemonicKey(e, doc);
  const up = (e: KeyboardEvent) => e.key === "Alt" && hideLetters(doc);
  const blur = () => hideLetters(doc);
  win.addEventListener("keydown", down);
  win.addEventListener("keyup", up);
  win.addEventListener("blur", blur);
  return () => {
    win.removeEventListener("keydown", down);
    win.removeEventListener("keyup", up);
    win.removeEventListener("blur", blur);
  };
}
