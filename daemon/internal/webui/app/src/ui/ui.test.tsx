import { render } from "preact";
import { act } from "preact/test-utils";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RovingList } from "./list";
import { Menu } from "./menu";
import { dismiss, holdStack, holdToast, showToast, toastLifeMs, toasts } from "./toasts";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

const key = (el: Element, k: string) => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));

describe("RovingList", () => {
  function List() {
    const [at, setAt] = useState(0);
    return <RovingList label="Things" items={["a", "b", "c"]} active={at} onActive={setAt} itemKey={(x) => x} render={(x) => x} />;
  }
  it("keeps one tab stop that the arrow keys, Home and End move", async () => {
    await act(() => render(<List />, root));
    const items = () => [...root.querySelectorAll("li")];
    const stops = () => items().map((li) => li.tabIndex);
    expect(stops()).toEqual([0, -1, -1]);
    for (const [k, want] of [
      ["ArrowDown", [-1, 0, -1]],
      ["End", [-1, -1, 0]],
      ["ArrowDown", [-1, -1, 0]],
      ["Home", [0, -1, -1]],
      ["ArrowUp", [0, -1, -1]],
    ] as const) {
      await act(() => key(items().find((li) => li.tabIndex === 0)!, k));
      expect(stops(), k).toEqual(want);
      expect(document.activeElement).toBe(items()[want.indexOf(0)]);
    }
  });
});

describe("Menu", () => {
  it("opens, moves with the arrows, runs, and Escape returns the focus", async () => {
    const ran: string[] = [];
    await act(() =>
      render(
        <Menu label="Actions" items={["One", "Two"].map((l) => ({ label: l, run: () => ran.push(l) }))} />,
        root,
      ),
    );
    const button = root.querySelector<HTMLButtonElement>("button")!;
    await act(() => button.click());
    const items = () => [...root.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')];
    expect(document.activeElement).toBe(items()[0]);
    await act(() => key(items()[0], "ArrowDown"));
    expect(document.activeElement).toBe(items()[1]);
    await act(() => key(items()[1], "ArrowDown"));
    expect(document.activeElement).toBe(items()[0]);
    await act(() => key(items()[0], "Escape"));
    expect(items()).toHaveLength(0);
    expect(document.activeElement).toBe(button);
    await act(() => button.click());
    await act(() => items()[1].click());
    expect(ran).toEqual(["Two"]);
  });
});

describe("toasts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    toasts.value.forEach((t) => dismiss(t.id));
    vi.useRealTimers();
  });

  it("five at once leave the three newest, each expiring after its time", () => {
    for (let i = 1; i <= 5; i++) showToast({ title: `n${i}` });
    expect(toasts.value.map((t) => t.title)).toEqual(["n3", "n4", "n5"]);
    vi.advanceTimersByTime(toastLifeMs - 1);
    expect(toasts.value).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(toasts.value).toHaveLength(0);
  });

  it("a held stack keeps every toast until released, then each gets its full time again", () => {
    for (let i = 1; i <= 3; i++) showToast({ title: `n${i}` });
    vi.advanceTimersByTime(toastLifeMs - 100);
    holdStack(true);
    vi.advanceTimersByTime(toastLifeMs * 3);
    // The stack stays at three while held, and the newcomer waits too.
    showToast({ title: "n4" });
    expect(toasts.value.map((t) => t.title)).toEqual(["n2", "n3", "n4"]);
    holdStack(false);
    vi.advanceTimersByTime(toastLifeMs - 1);
    expect(toasts.value.length).toBeGreaterThan(0);
    vi.advanceTimersByTime(1);
    expect(toasts.value).toHaveLength(0);
  });

  it("a focused toast outlives the others and expires its full time after the focus leaves", () => {
    const a = showToast({ title: "a" });
    showToast({ title: "b" });
    holdToast(a, true);
    vi.advanceTimersByTime(toastLifeMs * 2);
    expect(toasts.value.map((t) => t.title)).toEqual(["a"]);
    holdToast(a, false);
    vi.advanceTimersByTime(toastLifeMs - 1);
    expect(toasts.value).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts.value).toHaveLength(0);
  });

  it("a stack emptied while hovered holds no later toast", () => {
    const a = showToast({ title: "a" });
    holdStack(true);
    dismiss(a);
    showToast({ title: "b" });
    vi.advanceTimersByTime(toastLifeMs);
    expect(toasts.value).toHaveLength(0);
  });

  it("a held toast is not dropped for a new one; the oldest unheld one goes", () => {
    const a = showToast({ title: "a" });
    showToast({ title: "b" });
    showToast({ title: "c" });
    holdToast(a, true);
    showToast({ title: "d" });
    expect(toasts.value.map((t) => t.title)).toEqual(["a", "c", "d"]);
    holdToast(a, false);
  });
});
