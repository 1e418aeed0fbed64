// Key bindings: parsing "mod+shift+p" style strokes, matching keyboard
// events against them and resolving chords. Only standard keyboard events
// are read, so the same code serves browsers and the desktop web view.

export const isMac = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.userAgent);

// A Stroke is one key press of a binding. key is lower-case for letters,
// "backquote" for the physical backquote key, else the KeyboardEvent key.
export interface Stroke {
  mod: boolean;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
}

// A binding is one stroke or a chord of strokes.
export type Binding = Stroke[];

export function parseStroke(s: string): Stroke {
  const st: Stroke = { mod: false, ctrl: false, alt: false, shift: false, key: "" };
  // "mod++" is a plus key; split keeps the empty part for it.
  const parts = s.split("+");
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    const last = i === parts.length - 1;
    if (!last && p === "mod") st.mod = true;
    else if (!last && p === "ctrl") st.ctrl = true;
    else if (!last && p === "alt") st.alt = true;
    else if (!last && p === "shift") st.shift = true;
    else st.key = p === "" ? "+" : p.length === 1 ? p.toLowerCase() : p;
  }
  return st;
}

// parseBinding reads strokes separated by blanks: "mod+k mod+s".
export const parseBinding = (s: string): Binding => s.trim().split(/\s+/).map(parseStroke);

const isAlnum = (k: string) => /^[a-z0-9]$/i.test(k);
const isFunctionKey = (k: string) => /^F\d{1,2}$/.test(k);
const isNamed = (k: string) => k.length > 1;
const modifierKeys = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "OS", "Fn", "Hyper", "Super"]);

// The letter or digit of a physical key code ("KeyK", "Digit1"), or "".
export function codeChar(code: string): string {
  const m = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(code);
  return m ? (m[1] ?? m[2]).toLowerCase() : "";
}

type KeyEv = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

function keyMatches(st: Stroke, e: KeyEv, mac: boolean): boolean {
  if (st.key === "backquote") return e.code === "Backquote";
  if (isAlnum(st.key)) {
    if (e.key.toLowerCase() === st.key) return true;
    // With mod or ctrl held another layout's letter still matches by the key's place.
    const held = e.ctrlKey || (mac && e.metaKey);
    return held && !isAlnum(e.key) && codeChar(e.code) === st.key;
  }
  return e.key === st.key;
}

// strokeMatches tells whether an event is the stroke on this platform:
// mod is Command on macOS and Ctrl elsewhere.
export function strokeMatches(st: Stroke, e: KeyEv, mac = isMac): boolean {
  if (!keyMatches(st, e, mac)) return false;
  const wantCtrl = st.ctrl || (!mac && st.mod);
  const wantMeta = mac && st.mod;
  if (e.ctrlKey !== wantCtrl || e.metaKey !== wantMeta || e.altKey !== st.alt) return false;
  // Shift counts only where it does not make the character itself ("?").
  if (isAlnum(st.key) || isNamed(st.key)) return e.shiftKey === st.shift;
  return true;
}

// A stroke is "plain" when typing it into a field must reach the field.
export const isPlain = (b: Binding) => !b[0].mod && !b[0].ctrl && !b[0].alt && !isFunctionKey(b[0].key);

export function isTextTarget(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag !== "INPUT") return false;
  return !["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"].includes((el as HTMLInputElement).type);
}

export const isModifierOnly = (e: Pick<KeyboardEvent, "key">) => modifierKeys.has(e.key);

export interface Bound {
  id: string;
  binding: Binding;
}

// The clock is injected so that tests can drive the chord's time limit.
export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

export const realClock: Clock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const chordWaitMs = 1500;

// Resolver turns key events into command IDs. A stroke that completes a
// binding resolves it; one that only starts chords waits for the next
// stroke, which is matched against those chords only.
export class Resolver {
  private pending: { bound: Bound[]; depth: number; until: number; timer: unknown } | null = null;

  constructor(
    private bindings: () => Bound[],
    private clock: Clock = realClock,
    private mac = isMac,
  ) {}

  get waiting(): boolean {
    return this.pending !== null;
  }

  cancel(): void {
    if (this.pending) this.clock.clearTimeout(this.pending.timer);
    this.pending = null;
  }

  // stroke returns the resolved command ID, "wait" while a chord is
  // started, or null when the event is not ours.
  stroke(e: KeyEv & { target?: EventTarget | null }): string | "wait" | null {
    const inText = isTextTarget(e.target ?? null);
    let candidates: Bound[];
    let depth: number;
    const p = this.pending;
    if (p && this.clock.now() <= p.until) {
      candidates = p.bound;
      depth = p.depth;
    } else {
      candidates = this.bindings().filter((b) => !(inText && isPlain(b.binding)));
      depth = 0;
    }
    this.cancel();
    const hits = candidates.filter((b) => b.binding.length > depth && strokeMatches(b.binding[depth], e, this.mac));
    const done = hits.find((b) => b.binding.length === depth + 1);
    if (done) return done.id;
    if (hits.length === 0) return null;
    const until = this.clock.now() + chordWaitMs;
    this.pending = { bound: hits, depth: depth + 1, until, timer: this.clock.setTimeout(() => this.cancel(), chordWaitMs) };
    return "wait";
  }
}

// formatStroke shows a stroke as the platform writes it: symbols on macOS,
// words joined by "+" elsewhere.
export function formatStroke(st: Stroke, mac = isMac): string {
  const names: Record<string, [string, string]> = {
    ArrowUp: ["↑", "Up"],
    ArrowDown: ["↓", "Down"],
    ArrowLeft: ["←", "Left"],
    ArrowRight: ["→", "Right"],
    Escape: ["Esc", "Escape"],
    Backspace: ["⌫", "Backspace"],
    backquote: ["`", "`"],
    " ": ["Space", "Space"],
  };
  const key = names[st.key]?.[mac ? 0 : 1] ?? (st.key.length === 1 ? st.key.toUpperCase() : st.key);
  if (mac) {
    return (st.ctrl ? "⌃" : "") + (st.alt ? "⌥" : "") + (st.shift ? "⇧" : "") + (st.mod ? "⌘" : "") + key;
  }
  const parts: string[] = [];
  if (st.mod || st.ctrl) parts.push("Ctrl");
  if (st.shift) parts.push("Shift");
  if (st.alt) parts.push("Alt");
  parts.push(key);
  return parts.join("+");
}

export const formatBinding = (b: Binding, mac = isMac) => b.map((s) => formatStroke(s, mac)).join(" ");
