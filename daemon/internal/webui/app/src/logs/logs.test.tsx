import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { logBuffer } from "../settings/page";
import { append, cells, copyLine, emptyBuffer, formatDuration, formatTime, type LogRecord, noSelection, select, trim } from "./model";
import { LogsPane } from "./pane";

const rec = (seq: number, attrs?: Record<string, unknown>): LogRecord => ({ seq, time: "2026-01-02T03:04:05.006Z", level: "debug", msg: `m${seq}`, attrs });
const seqs = (n: number, from = 1) => Array.from({ length: n }, (_, i) => rec(from + i));

describe("formatDuration", () => {
  it.each([
    [0, "0ns"],
    [999, "999ns"],
    [1000, "1.0µs"],
    [1550, "1.6µs"],
    [999_900, "999.9µs"],
    [1_000_000, "1.0ms"],
    [12_345_678, "12.3ms"],
    [1_000_000_000, "1.00s"],
    [61_234_000_000, "61.23s"],
  ])("%d ns reads %s", (ns, want) => expect(formatDuration(ns)).toBe(want));
});

describe("record text", () => {
  it("shows the local time of day with milliseconds, and other text as it came", () => {
    const t = new Date(2026, 0, 2, 3, 4, 5, 6).toISOString();
    expect(formatTime(t)).toBe("03:04:05.006");
    expect(formatTime("not a time")).toBe("not a time");
  });

  it("copies one line per record, with the attrs as JSON only when there are any", () => {
    expect(copyLine({ ...rec(1), level: "warn" })).toBe("2026-01-02T03:04:05.006Z WARN m1");
    expect(copyLine(rec(1, {}))).toBe("2026-01-02T03:04:05.006Z DEBUG m1");
    expect(copyLine(rec(1, { path: "/api/x", status: 200 }))).toBe('2026-01-02T03:04:05.006Z DEBUG m1 {"path":"/api/x","status":200}');
  });

  it("takes the columns from attrs of the right type only", () => {
    expect(cells(rec(1, { method: "GET", path: "/api/config", status: 200, bytes: 17, duration: 1_500_000 }))).toEqual({
      method: "GET",
      path: "/api/config",
      status: "200",
      bytes: "17",
      duration: "1.5ms",
    });
    expect(cells(rec(1, { method: 7, path: null, status: "200", bytes: "17", duration: "1s" }))).toEqual({
      method: "",
      path: "",
      status: "",
      bytes: "",
      duration: "",
    });
  });
});

describe("buffer", () => {
  it("keeps the newest records and says so once any was dropped", () => {
    const full = append(emptyBuffer, seqs(100), 100);
    expect(full.overflowed).toBe(false);
    const over = append(append(emptyBuffer, seqs(120), 100), seqs(30, 121), 100);
    expect(over.records.map((r) => r.seq)).toEqual(seqs(100, 51).map((r) => r.seq));
    expect(over.overflowed).toBe(true);
    // Lowering the size trims at once and counts as an overflow; raising it
    // again brings nothing back.
    const low = trim(full, 40);
    expect(low.records[0].seq).toBe(61);
    expect(low.overflowed).toBe(true);
    expect(trim(low, 500)).toBe(low);
  });
});

describe("select", () => {
  const order = [1, 2, 3, 4, 5];
  it.each([
    ["a click selects only that record", { seqs: new Set([1, 2]), focused: 2 }, 4, "one", [4], 4],
    ["ctrl adds a record", { seqs: new Set([1]), focused: 1 }, 3, "toggle", [1, 3], 3],
    ["ctrl removes a selected record", { seqs: new Set([1, 3]), focused: 1 }, 3, "toggle", [1], 3],
    ["shift selects from the focused record down", { seqs: new Set([2]), focused: 2 }, 4, "range", [2, 3, 4], 2],
    ["shift selects from the focused record up", { seqs: new Set([4]), focused: 4 }, 1, "range", [1, 2, 3, 4], 4],
    ["shift without a focus selects one", noSelection, 3, "range", [3], 3],
    ["shift from a dropped record selects one", { seqs: new Set([9]), focused: 9 }, 3, "range", [3], 3],
  ] as const)("%s", (_, sel, seq, how, want, focused) => {
    const got = select(sel, seq, how, order);
    expect([...got.seqs].sort()).toEqual(want);
    expect(got.focused).toBe(focused);
  });
});

// A stand-in for the browser's event stream that the test feeds.
class FakeSource {
  static last: FakeSource | null = null;
  readyState = 1;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  listeners = new Map<string, (ev: { data: string }) => void>();
  constructor(public url: string) {
    FakeSource.last = this;
  }
  addEventListener(t: string, fn: (ev: { data: string }) => void) {
    this.listeners.set(t, fn);
  }
  close() {
    this.readyState = 2;
  }
  emit(t: string, data: unknown) {
    this.listeners.get(t)?.({ data: JSON.stringify(data) });
  }
}

describe("LogsPane", () => {
  let root: HTMLElement;
  let copied: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal("EventSource", FakeSource);
    copied = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    root = document.createElement("div");
    document.body.append(root);
  });
  afterEach(() => {
    render(null, root);
    root.remove();
    logBuffer.value = 1000;
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const text = (sel: string) => root.querySelector(sel)?.textContent ?? "";
  const rows = () => [...root.querySelectorAll<HTMLTableRowElement>("tr.log-row")];
  const copyButton = () => [...root.querySelectorAll("button")].find((b) => b.textContent!.startsWith("Copy"))!;
  const feed = async (recs: LogRecord[]) => {
    await act(() => recs.forEach((r) => FakeSource.last!.emit("log", r)));
    await act(() => void vi.runOnlyPendingTimers());
  };

  it("follows the stream, shows the newest records with the overflow note, and copies the selection", async () => {
    logBuffer.value = 100;
    await act(() => render(<LogsPane />, root));
    expect(FakeSource.last!.url).toBe("/api/logs");
    expect(text(".logs-state")).toBe("connecting…");
    expect(text(".logs-table")).toContain("Waiting for log activity…");
    await act(() => FakeSource.last!.emit("heartbeat", {}));
    expect(text(".logs-state")).toBe("live");

    await feed(seqs(150));
    expect(rows()).toHaveLength(100);
    expect(rows()[0].dataset.seq).toBe("51");
    expect(text(".log-note")).toBe("Earlier entries were dropped — showing the most recent 100.");

    // A click, a ctrl-click and a shift-click from the focused record.
    const click = (i: number, init: MouseEventInit = {}) => act(() => void rows()[i].dispatchEvent(new MouseEvent("click", { bubbles: true, ...init })));
    await click(0);
    await click(2, { ctrlKey: true });
    expect(copyButton().textContent).toBe("Copy 2 selected");
    await click(5, { shiftKey: true });
    expect(copyButton().textContent).toBe("Copy 4 selected");
    expect(text('[aria-label="Log entry details"]')).toContain("m53");
    await act(() => copyButton().click());
    expect(copied).toEqual([["m53", "m54", "m55", "m56"].map((m) => `2026-01-02T03:04:05.006Z DEBUG ${m}`).join("\n")]);

    // A smaller buffer trims at once.
    await act(() => void (logBuffer.value = 100 - 60));
    expect(rows()).toHaveLength(40);
    expect(rows()[0].dataset.seq).toBe("111");
    // The selected records went with the trim.
    expect(copyButton().textContent).toBe("Copy all");

    await act(() => FakeSource.last!.onerror?.());
    expect(text(".logs-state")).toBe("daemon offline");
  });
});
