// @vitest-environment node
import { describe, expect, it } from "vitest";
import { connectionText, openStream, type Connection } from "./connection";

class FakeSource {
  readyState = 0;
  closed = false;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  listeners = new Map<string, (ev: { data: string }) => void>();
  addEventListener(t: string, fn: (ev: { data: string }) => void) {
    this.listeners.set(t, fn);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

function harness() {
  const sources: FakeSource[] = [];
  const pending: { fn: () => void; ms: number }[] = [];
  const states: Connection[] = [];
  const stop = openStream(
    "/api/events",
    ["state"],
    { onState: (c) => states.push(c) },
    () => {
      const s = new FakeSource();
      sources.push(s);
      return s as unknown as EventSource;
    },
    {
      set: ((fn: () => void, ms: number) => pending.push({ fn, ms })) as unknown as typeof setTimeout,
      clear: ((id: number) => (pending[id - 1].fn = () => {})) as unknown as typeof clearTimeout,
    },
  );
  // Fails the newest stream for good and fires the reopen timer.
  const failForGood = () => {
    const s = sources[sources.length - 1];
    s.readyState = 2;
    s.onerror?.();
    return pending[pending.length - 1];
  };
  return { sources, pending, states, stop, failForGood };
}

describe("openStream", () => {
  it("reopens after 1 s doubling to 30 s, and an open resets the delay", () => {
    const h = harness();
    const delays: number[] = [];
    for (let i = 0; i < 7; i++) {
      const t = h.failForGood();
      delays.push(t.ms);
      t.fn();
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(h.states.at(-1)).toBe("offline");

    h.sources.at(-1)!.onopen?.();
    expect(h.states.at(-1)).toBe("connected");
    expect(h.failForGood().ms).toBe(1000);
  });

  it("does not reopen while the browser is still retrying by itself", () => {
    const h = harness();
    h.sources[0].readyState = 0;
    h.sources[0].onerror?.();
    expect(h.states).toEqual(["offline"]);
    expect(h.pending).toHaveLength(0);
  });

  it("an event reports connected; stopping cancels the pending reopen", () => {
    const h = harness();
    h.sources[0].listeners.get("state")!({ data: "{}" });
    expect(h.states).toEqual(["connected"]);
    const t = h.failForGood();
    h.stop();
    t.fn();
    expect(h.sources).toHaveLength(1);
  });
});

describe("the state stream", () => {
  it("is connected on its first event, not on open", () => {
    const states: Connection[] = [];
    let src: FakeSource | null = null;
    openStream("/api/events", ["state"], { onState: (c) => states.push(c), connectedOnEvent: true }, () => {
      src = new FakeSource();
      return src as unknown as EventSource;
    });
    src!.onopen?.();
    expect(states).toEqual([]);
    src!.listeners.get("state")!({ data: "{}" });
    expect(states).toEqual(["connected"]);
  });
});

describe("connectionText", () => {
  it("names each state", () => {
    expect(connectionText("connecting", null)).toBe("connecting…");
    expect(connectionText("offline", "1.2.0")).toBe("daemon offline");
    expect(connectionText("connected", null)).toBe("daemon …");
    expect(connectionText("connected", "1.2.0")).toBe("daemon 1.2.0");
  });
});
