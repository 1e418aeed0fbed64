// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { projects, type Project } from "../state";
import { toasts } from "../ui/toasts";
import { goneWaitMs, providerFacts, toastIfGone } from "./ops";

describe("provider facts", () => {
  const local = (status: object) => ({ id: "local", label: "Local System", capabilities: { oneOffPrompt: true }, status });
  const boxed = (status: object) => ({ id: "zorvane", label: "Zorvane", status });
  const missing = "no agent CLI found on the daemon's PATH (looked for claude, codex)";

  it.each([
    ["one available provider is enough", [boxed({ state: "unavailable", reason: "zorvane binary not found on PATH" }), local({ state: "available" })], true, ""],
    [
      "none available: each one's reason, by its label",
      [boxed({ state: "unavailable", reason: "zorvane binary not found on PATH" }), local({ state: "unavailable", reason: missing })],
      false,
      `Zorvane: zorvane binary not found on PATH\nLocal System: ${missing}`,
    ],
    ["a reason without a label names the provider by its id; no reason adds nothing", [{ id: "x", status: { state: "unavailable", reason: " why " } }, boxed({ state: "unavailable" })], false, "x: why"],
    ["no providers: nothing to start a session with", [], false, ""],
  ])("%s", (_, list, available, why) => {
    expect(providerFacts(list)).toMatchObject({ available, why });
  });

  it("keeps each provider's capabilities, and ignores an answer that is not a list", () => {
    expect(providerFacts([local({ state: "available" }), { label: "no id" }])?.caps).toEqual({ local: { oneOffPrompt: true } });
    expect(providerFacts({})).toBeNull();
    expect(providerFacts(null)).toBeNull();
  });
});

describe("a failed answer whose item goes", () => {
  const there = [{ id: "p1", name: "one" }] as Project[];
  const gone = (list: Project[] | null) => !!list && !list.some((p) => p.id === "p1");
  const text = "removed but not saved: no space left on device; it stays in memory and is saved once the disk has room";
  beforeEach(() => {
    vi.useFakeTimers();
    toasts.value = [];
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["the list shows it gone by the answer: a toast, the place being gone", [], null, 0, true],
    ["it goes after the answer, within the wait: a toast then", there, [], goneWaitMs - 1, true],
    ["it stays: only its own place shows the text", there, there, goneWaitMs - 1, false],
    ["it goes once the wait is over: for other reasons, no toast", there, [], goneWaitMs, false],
  ])("%s", (_, atAnswer, later, after, shown) => {
    projects.value = atAnswer as Project[];
    toastIfGone(gone, 'Project "one"', text);
    vi.advanceTimersByTime(after);
    if (later) projects.value = later as Project[];
    expect(toasts.value.map((t) => [t.title, t.body])).toEqual(shown ? [['Project "one"', text]] : []);
    // One toast at most, and nothing is watched after the wait.
    vi.advanceTimersByTime(goneWaitMs);
    projects.value = there;
    projects.value = [];
    expect(toasts.value.length).toBe(shown ? 1 : 0);
  });
});
