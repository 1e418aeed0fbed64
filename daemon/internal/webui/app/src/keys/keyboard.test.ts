import { afterEach, describe, expect, it } from "vitest";
import { realClock } from "./bindings";
import { addCommands } from "./commands";
import { followKeys } from "./keyboard";

let stops: (() => void)[] = [];
afterEach(() => {
  stops.forEach((s) => s());
  stops = [];
  document.body.replaceChildren();
});

describe("followKeys", () => {
  it("runs bound commands unless a modal holds the keys or the key belongs to a field", () => {
    const ran: string[] = [];
    const cmd = (id: string, disabled = false) => ({ id, label: id, disabled, run: () => ran.push(id) });
    stops.push(addCommands(() => [cmd("showCommands"), cmd("showShortcuts"), cmd("quickOpen", true)]));
    stops.push(followKeys(window, realClock));
    const field = document.createElement("input");
    const modal = document.createElement("dialog");
    const passing = document.createElement("dialog");
    passing.setAttribute("data-pass-keys", "");
    document.body.append(field);
    const press = (target: EventTarget, init: KeyboardEventInit) => {
      const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const cases: { name: string; setup?: () => void; target: EventTarget; init: KeyboardEventInit; want: string[]; prevented: boolean }[] = [
      { name: "F1", target: document.body, init: { key: "F1", code: "F1" }, want: ["showCommands"], prevented: true },
      { name: "F1 in a field", target: field, init: { key: "F1", code: "F1" }, want: ["showCommands"], prevented: true },
      { name: "? outside a field", target: document.body, init: { key: "?", code: "Slash", shiftKey: true }, want: ["showShortcuts"], prevented: true },
      { name: "? in a field", target: field, init: { key: "?", code: "Slash", shiftKey: true }, want: [], prevented: false },
      { name: "composing", target: document.body, init: { key: "?", code: "Slash", isComposing: true }, want: [], prevented: false },
      { name: "disabled command", target: document.body, init: { key: "p", code: "KeyP", ctrlKey: true }, want: [], prevented: true },
      {
        name: "under a modal",
        setup: () => (document.body.append(modal), modal.setAttribute("open", "")),
        target: document.body,
        init: { key: "F1", code: "F1" },
        want: [],
        prevented: false,
      },
      {
        name: "under the palette, which lets shortcuts through",
        setup: () => (modal.remove(), document.body.append(passing), passing.setAttribute("open", "")),
        target: document.body,
        init: { key: "F1", code: "F1" },
        want: ["showCommands"],
        prevented: true,
      },
    ];
    for (const c of cases) {
      c.setup?.();
      ran.length = 0;
      expect(press(c.target, c.init), c.name).toBe(c.prevented);
      expect(ran, c.name).toEqual(c.want);
    }
  });
});
