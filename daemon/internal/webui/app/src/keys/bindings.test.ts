import { describe, expect, it } from "vitest";
import { formatBinding, parseBinding, parseStroke, Resolver, strokeMatches, type Bound, type Clock } from "./bindings";

type Ev = { key: string; code: string; ctrlKey?: boolean; metaKey?: boolean; altKey?: boolean; shiftKey?: boolean; target?: EventTarget | null };
const ev = (e: Ev) => ({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, target: null, ...e });

describe("strokeMatches", () => {
  // [binding, event, mac, matches]
  const cases: [string, Ev, boolean, boolean][] = [
    ["mod+shift+p", { key: "P", code: "KeyP", ctrlKey: true, shiftKey: true }, false, true],
    ["mod+shift+p", { key: "P", code: "KeyP", metaKey: true, shiftKey: true }, true, true],
    ["mod+shift+p", { key: "P", code: "KeyP", ctrlKey: true, shiftKey: true }, true, false],
    ["mod+shift+p", { key: "p", code: "KeyP", metaKey: true, shiftKey: true }, false, false],
    ["mod+p", { key: "P", code: "KeyP", ctrlKey: true, shiftKey: true }, false, false],
    ["mod+p", { key: "p", code: "KeyP", ctrlKey: true, altKey: true }, false, false],
    ["F1", { key: "F1", code: "F1" }, false, true],
    ["F1", { key: "F1", code: "F1", shiftKey: true }, false, false],
    // "?" needs Shift on most layouts: Shift is not compared for it.
    ["?", { key: "?", code: "Slash", shiftKey: true }, false, true],
    ["?", { key: "?", code: "Slash", ctrlKey: true, shiftKey: true }, false, false],
    ["mod+,", { key: ",", code: "Comma", ctrlKey: true }, false, true],
    // Another layout's letter matches by its place while mod is held.
    ["mod+k", { key: "л", code: "KeyK", ctrlKey: true }, false, true],
    ["mod+k", { key: "к", code: "KeyR", ctrlKey: true }, false, false],
    ["mod+k", { key: "k", code: "KeyV", ctrlKey: true }, false, true],
    // The backquote goes by its physical key, whatever it types.
    ["mod+shift+backquote", { key: "~", code: "Backquote", ctrlKey: true, shiftKey: true }, false, true],
    ["mod+shift+backquote", { key: "`", code: "Quote", ctrlKey: true, shiftKey: true }, false, false],
    ["ctrl+shift+backquote", { key: "~", code: "Backquote", ctrlKey: true, shiftKey: true }, true, true],
    ["ctrl+shift+backquote", { key: "~", code: "Backquote", metaKey: true, shiftKey: true }, true, false],
  ];
  it.each(cases)("%s against %o on mac=%s is %s", (b, e, mac, want) => {
    expect(strokeMatches(parseStroke(b), ev(e), mac)).toBe(want);
  });
});

// A clock that moves only when told to.
function fakeClock() {
  let t = 0;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let n = 0;
  const clock: Clock = {
    now: () => t,
    setTimeout: (fn, ms) => (timers.push({ at: t + ms, fn, id: ++n }), n),
    clearTimeout: (h) => void (timers = timers.filter((x) => x.id !== h)),
  };
  const advance = (ms: number) => {
    t += ms;
    const due = timers.filter((x) => x.at <= t);
    timers = timers.filter((x) => x.at > t);
    due.forEach((x) => x.fn());
  };
  return { clock, advance };
}

const bound: Bound[] = [
  { id: "showShortcuts", binding: parseBinding("mod+k mod+s") },
  { id: "showShortcuts", binding: parseBinding("?") },
  { id: "showCommands", binding: parseBinding("F1") },
  { id: "quickOpen", binding: parseBinding("mod+p") },
];
const ctrl = (k: string) => ev({ key: k, code: "Key" + k.toUpperCase(), ctrlKey: true });

describe("Resolver", () => {
  it("resolves chords within their time and single strokes, and lets other strokes fall through", () => {
    const input = document.createElement("input");
    const textarea = document.createElement("textarea");
    const checkbox = Object.assign(document.createElement("input"), { type: "checkbox" });
    // Each case: strokes with the milliseconds before each, and what each resolves to.
    const cases: { name: string; strokes: [number, Ev][]; want: (string | null)[] }[] = [
      { name: "chord", strokes: [[0, ctrl("k")], [200, ctrl("s")]], want: ["wait", "showShortcuts"] },
      { name: "chord after a pause", strokes: [[0, ctrl("k")], [2000, ctrl("s")]], want: ["wait", null] },
      { name: "chord late inside its time", strokes: [[0, ctrl("k")], [1400, ctrl("s")]], want: ["wait", "showShortcuts"] },
      // The second stroke is matched against the chord only.
      { name: "other stroke ends the chord", strokes: [[0, ctrl("k")], [10, ctrl("p")], [10, ctrl("s")]], want: ["wait", null, null] },
      { name: "plain key", strokes: [[0, ev({ key: "?", code: "Slash", shiftKey: true })]], want: ["showShortcuts"] },
      { name: "plain key in a text field", strokes: [[0, ev({ key: "?", code: "Slash", shiftKey: true, target: input })]], want: [null] },
      { name: "plain key in a text area", strokes: [[0, ev({ key: "?", code: "Slash", shiftKey: true, target: textarea })]], want: [null] },
      { name: "plain key on a checkbox", strokes: [[0, ev({ key: "?", code: "Slash", shiftKey: true, target: checkbox })]], want: ["showShortcuts"] },
      { name: "function key in a text field", strokes: [[0, ev({ key: "F1", code: "F1", target: input })]], want: ["showCommands"] },
      { name: "mod key in a text field", strokes: [[0, { ...ctrl("p"), target: input }]], want: ["quickOpen"] },
      { name: "unbound", strokes: [[0, ev({ key: "x", code: "KeyX" })]], want: [null] },
    ];
    for (const c of cases) {
      const { clock, advance } = fakeClock();
      const r = new Resolver(() => bound, clock, false);
      const got = c.strokes.map(([wait, e]) => (advance(wait), r.stroke(ev(e))));
      expect(got, c.name).toEqual(c.want);
    }
  });

  it("forgets a started chord when cancelled (focus change or blur)", () => {
    const { clock } = fakeClock();
    const r = new Resolver(() => bound, clock, false);
    expect(r.stroke(ctrl("k"))).toBe("wait");
    r.cancel();
    expect(r.waiting).toBe(false);
    expect(r.stroke(ctrl("s"))).toBe(null);
  });
});

describe("formatBinding", () => {
  it("writes keys as symbols on macOS and as words elsewhere", () => {
    const cases: [string, string, string][] = [
      ["mod+shift+p", "Ctrl+Shift+P", "⇧⌘P"],
      ["mod+k mod+s", "Ctrl+K Ctrl+S", "⌘K ⌘S"],
      ["alt+ArrowUp", "Alt+Up", "⌥↑"],
      ["ctrl+shift+backquote", "Ctrl+Shift+`", "⌃⇧`"],
      ["Escape", "Escape", "Esc"],
      ["mod+Backspace", "Ctrl+Backspace", "⌘⌫"],
      ["?", "?", "?"],
    ];
    for (const [b, other, mac] of cases) {
      expect(formatBinding(parseBinding(b), false), b).toBe(other);
      expect(formatBinding(parseBinding(b), true), b).toBe(mac);
    }
  });
});
