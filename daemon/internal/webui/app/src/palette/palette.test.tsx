import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { addCommands } from "../keys/commands";
import { projects } from "../state";
import { openPalette, Palette, palette } from "./palette";

let root: HTMLElement;
let stops: (() => void)[];
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  stops = [];
});
afterEach(() => {
  palette.value = null;
  render(null, root);
  root.remove();
  stops.forEach((s) => s());
});

const input = () => root.querySelector<HTMLInputElement>(".palette-input")!;
const labels = () => [...root.querySelectorAll(".palette-row .palette-label")].map((el) => el.textContent);
const active = () => root.querySelector(".palette-row.active .palette-label")?.textContent;
const key = (k: string) => act(() => void input().dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })));
const type = (text: string) =>
  act(() => {
    input().value = text;
    input().dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("Palette", () => {
  it("moves with wrapping arrows and closes before it runs the chosen command", async () => {
    const ran: { id: string; open: boolean }[] = [];
    const cmd = (id: string, label: string, disabled = false) => ({ id, label, disabled, run: () => ran.push({ id, open: palette.value !== null }) });
    stops.push(addCommands(() => [cmd("b", "Toggle logs"), cmd("a", "Open settings"), cmd("c", "Add project", true), cmd("showCommands", "Show all commands")]));
    await act(() => render(<Palette />, root));
    await act(() => openPalette(">"));
    expect(input().placeholder).toBe("Type the name of a command");
    expect(labels()).toEqual(["Open settings", "Show all commands", "Toggle logs"]);
    // The first shortcut of a built-in command shows beside it.
    expect(root.querySelector(".palette-row:nth-child(2) kbd")?.textContent).toBe("Ctrl+Shift+P");
    expect(active()).toBe("Open settings");
    await key("ArrowUp");
    expect(active()).toBe("Toggle logs");
    await key("ArrowDown");
    expect(active()).toBe("Open settings");
    await key("ArrowDown");
    await key("Enter");
    expect(ran).toEqual([{ id: "showCommands", open: false }]);
    expect(root.querySelector("dialog")).toBeNull();
  });

  it("says so when nothing matches, in either mode", async () => {
    projects.value = [{ id: "p1", name: "tessavine", path: "/src/tessavine", workstreams: [] }];
    await act(() => render(<Palette />, root));
    await act(() => openPalette(""));
    expect(labels()).toEqual(["tessavine"]);
    for (const [q, empty] of [
      ["zzz", "No matching items"],
      [">zzz", "No matching commands"],
    ]) {
      await type(q);
      expect(labels(), q).toEqual([]);
      expect(root.querySelector(".palette-empty")?.textContent, q).toBe(empty);
    }
    projects.value = null;
  });
});
