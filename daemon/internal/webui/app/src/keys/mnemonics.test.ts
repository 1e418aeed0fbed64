import { afterEach, describe, expect, it, vi } from "vitest";
import { firstFree, inReach, onMnemonicKey } from "./mnemonics";

afterEach(() => {
  document.body.replaceChildren();
});

// A page with a sidebar button, a list of two cards (the first with a
// session row), an inline form and, optionally, dialogs.
function page(extra = "") {
  markup(`
    <aside><button id="add" data-mnemonic="a">Add project</button>
      <form id="addform"><input id="path"><button type="button" id="fcancel" data-mnemonic="c">Cancel</button><button type="button" id="fadd" data-mnemonic="a">Add</button></form>
    </aside>
    <section class="project-view">
      <button id="neww" data-mnemonic="w">New workstream</button>
      <button id="note" data-mnemonic="auto">Notes</button>
      <article id="c1" data-nav="card" tabindex="0">
        <button id="c1open" data-mnemonic="o">Open</button>
        <button id="c1new" data-mnemonic="n">New session</button>
        <button id="c1act" data-mnemonic="auto" aria-label="Deploy">D</button>
        <button id="c1del" data-mnemonic="d" disabled>Delete</button>
        <div id="s1" data-nav="session" tabindex="-1"><button id="s1open" data-mnemonic="o">Open</button></div>
      </article>
      <article id="c2" data-nav="card" tabindex="-1"><button id="c2open" data-mnemonic="o">Open</button></article>
    </section>
    ${extra}`);
}

// markup lays fixed test markup into the body.
const markup = (html: string) => document.body.replaceChildren(...new DOMParser().parseFromString(html, "text/html").body.childNodes);

const ids = (m: Map<string, HTMLElement>) => Object.fromEntries([...m].map(([l, el]) => [l, el.id]));
const focus = (id: string) => document.getElementById(id)!.focus();

describe("inReach", () => {
  it("offers the innermost area's buttons and keeps inner letters from outer areas", () => {
    const dialogs = `
      <dialog id="d1" open><button id="d1cancel" data-mnemonic="c">Cancel</button><button id="d1keep" data-mnemonic="k">Keep files</button>
        <form><button type="button" id="d1form" data-mnemonic="s">Restart</button></form>
      </dialog>`;
    const cases: { name: string; extra?: string; setup: () => void; want: Record<string, string> }[] = [
      {
        name: "focus on nothing: the list's current item, then the page; the item keeps o, n, s, r and d",
        setup: () => (document.activeElement as HTMLElement | null)?.blur(),
        // "Deploy" takes e (d is the item's); "Notes" finds n and o taken and takes t.
        want: { o: "c1open", n: "c1new", e: "c1act", d: "c1del", a: "add", w: "neww", t: "note" },
      },
      {
        name: "focus on a session row: its buttons, then the page",
        setup: () => focus("s1"),
        want: { o: "s1open", a: "add", w: "neww", t: "note" },
      },
      {
        name: "focus in a form: only the form",
        setup: () => focus("path"),
        want: { c: "fcancel", a: "fadd" },
      },
      {
        name: "an open dialog: only the dialog, its own form included",
        extra: dialogs,
        setup: () => focus("d1keep"),
        want: { c: "d1cancel", k: "d1keep", s: "d1form" },
      },
      {
        name: "a dialog over a dialog: only the top one",
        extra: dialogs.replace("</dialog>", `<dialog id="d2" open><button id="d2cancel" data-mnemonic="c">Cancel</button></dialog></dialog>`),
        setup: () => focus("d2cancel"),
        want: { c: "d2cancel" },
      },
    ];
    for (const c of cases) {
      page(c.extra);
      c.setup();
      expect(ids(inReach(document)), c.name).toEqual(c.want);
    }
  });

  it("gives a data-made label its first free letter or digit", () => {
    const cases: [string, string[], string][] = [
      ["Deploy", ["o", "n", "s", "r", "d"], "e"],
      ["Run 2", ["r", "u", "n"], "2"],
      ["Note", [], "n"],
      ["…", [], ""],
    ];
    for (const [label, taken, want] of cases) expect(firstFree(label, new Set(taken)), label).toBe(want);
  });
});

describe("onMnemonicKey", () => {
  const alt = (code: string, more: Partial<KeyboardEventInit> = {}) =>
    new KeyboardEvent("keydown", { key: code.slice(3).toLowerCase(), code, altKey: true, bubbles: true, cancelable: true, ...more });

  it("presses the button in reach by the physical key and leaves disabled ones and plain keys alone", () => {
    page();
    (document.activeElement as HTMLElement | null)?.blur();
    const clicks: string[] = [];
    document.body.addEventListener("click", (e) => clicks.push((e.target as HTMLElement).id));
    const cases: [KeyboardEvent, boolean, string[]][] = [
      [alt("KeyO"), true, ["c1open"]],
      // An Alt character of the layout still finds the letter by its key.
      [alt("KeyN", { key: "ñ" }), true, ["c1new"]],
      [alt("KeyD"), true, []],
      [alt("KeyO", { shiftKey: true }), false, []],
      [alt("KeyO", { ctrlKey: true }), false, []],
      [new KeyboardEvent("keydown", { key: "o", code: "KeyO", bubbles: true, cancelable: true }), false, []],
      [alt("KeyZ"), false, []],
    ];
    for (const [e, handled, want] of cases) {
      clicks.length = 0;
      expect(onMnemonicKey(e, document, false), e.code).toBe(handled);
      expect(e.defaultPrevented, e.code).toBe(handled);
      expect(clicks, e.code).toEqual(want);
    }
  });

  it("marks the letters while Alt is held and hides them on the next key", () => {
    page();
    focus("path");
    onMnemonicKey(new KeyboardEvent("keydown", { key: "Alt", altKey: true }), document, false);
    const shown = () => [...document.querySelectorAll("[data-mnemonic-shown]")].map((el) => el.id + "=" + el.getAttribute("data-mnemonic-shown"));
    expect(shown()).toEqual(["fcancel=c", "fadd=a"]);
    const click = vi.fn();
    document.getElementById("fcancel")!.addEventListener("click", click);
    onMnemonicKey(alt("KeyC"), document, false);
    expect(shown()).toEqual([]);
    expect(click).toHaveBeenCalledOnce();
  });
});
