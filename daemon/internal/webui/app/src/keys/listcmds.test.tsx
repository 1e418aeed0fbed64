import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { connection } from "../connection";
import { palette } from "../palette/palette";
import { newSessionCommand, useSessionStarter } from "./listcmds";

let root: HTMLElement;
let started: string[];
beforeEach(() => {
  root = document.createElement("section");
  root.className = "project-view";
  document.body.append(root);
  connection.value = "connected";
  started = [];
});
afterEach(() => {
  render(null, root);
  root.remove();
  palette.value = null;
});

// What the palette was opened with (read through a call, as the command changes it).
const asked = () => palette.value;

function Card(props: { id: string; name: string; can: boolean; stop?: boolean }) {
  useSessionStarter(props.id, props.name, props.can, () => started.push(props.id));
  return <article data-nav="card" data-id={props.id} tabIndex={props.stop ? 0 : -1} />;
}

describe("newSessionCommand", () => {
  it("starts in the current workstream, else the only one that can, else asks which", async () => {
    const cases: { name: string; cards: { id: string; name: string; can: boolean; stop?: boolean }[]; label: string | null; runs: string[] }[] = [
      {
        name: "current workstream",
        cards: [{ id: "w1", name: "one", can: true }, { id: "w2", name: "two", can: true, stop: true }],
        label: 'Workstream "two": New session',
        runs: ["w2"],
      },
      {
        name: "current one cannot, another can",
        cards: [{ id: "w1", name: "one", can: true }, { id: "w2", name: "two", can: false, stop: true }],
        label: 'Workstream "one": New session',
        runs: ["w1"],
      },
      {
        name: "several and none current",
        cards: [{ id: "w1", name: "one", can: true }, { id: "w2", name: "two", can: true }, { id: "w3", name: "three", can: false, stop: true }],
        label: "New session…",
        runs: [],
      },
      { name: "none can", cards: [{ id: "w1", name: "one", can: false, stop: true }], label: null, runs: [] },
    ];
    for (const c of cases) {
      started = [];
      palette.value = null;
      await act(() => render(<>{c.cards.map((k) => <Card key={k.id + c.name} {...k} />)}</>, root));
      const cmd = newSessionCommand();
      expect(cmd?.label ?? null, c.name).toBe(c.label);
      cmd?.run();
      expect(started, c.name).toEqual(c.runs);
      if (c.label === "New session…") {
        const pick = asked()?.pick;
        expect(pick?.title).toBe("New session in");
        expect(pick?.items.map((i) => i.label)).toEqual(["one", "two"]);
        pick!.items[1].run();
        expect(started).toEqual(["w2"]);
      }
      await act(() => render(null, root));
    }
  });
});
