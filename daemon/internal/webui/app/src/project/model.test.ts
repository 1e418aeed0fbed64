// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  busyTitle,
  deleteText,
  dirLabel,
  displayState,
  dotOf,
  endedLabel,
  errorOutlived,
  expandTemplate,
  foldLabel,
  messageLine,
  nextSeen,
  relativeTime,
  sessionErrorText,
  sessionRows,
  showsSummary,
  stateLabel,
  summary,
  summaryText,
  type Session,
  type Workstream,
} from "./model";

describe("state labels and dots", () => {
  it.each([
    ["waiting", "Waiting for input", "ring-pulse"],
    ["running", "Running", "pulse"],
    ["done", "Done", "filled"],
    ["stopped", "Stopped", "hollow"],
    ["ended", "Ended", "hollow"],
    ["creating", "Creating", "pulse"],
    ["error", "Error", "error"],
    ["unknown", "Unknown", "dashed"],
    ["odd", "odd", "dashed"],
  ])("%s", (state, label, dot) => {
    expect(stateLabel(state)).toBe(label);
    expect(dotOf(state)).toBe(dot);
  });
});

describe("seen map", () => {
  const s = (id: string, state: string): Session => ({ id, state });
  it("shows Done after a run until seen, and Idle for a session first met idle", () => {
    let seen = nextSeen(new Map(), [s("a", "idle"), s("b", "running")]);
    seen = nextSeen(seen, [s("a", "idle"), s("b", "waiting")]);
    seen = nextSeen(seen, [s("a", "idle"), s("b", "idle")]);
    expect(displayState(s("a", "idle"), seen)).toBe("idle");
    expect(displayState(s("b", "idle"), seen)).toBe("done");
    seen.set("b", true);
    seen = nextSeen(seen, [s("b", "idle")]);
    expect(displayState(s("b", "idle"), seen)).toBe("idle");
    expect(seen.has("a")).toBe(false);
  });
});

describe("session summary", () => {
  it("counts by kind in display order", () => {
    const seen = new Map([["d", false]]);
    const list: Session[] = [
      { id: "i", state: "idle" },
      { id: "st", state: "starting" },
      { id: "e", state: "stopped", ended: true },
      { id: "d", state: "idle" },
      { id: "w", state: "waiting" },
      { id: "w2", state: "waiting" },
      { id: "x", state: "stopped" },
    ];
    const parts = summary(list, seen);
    expect(parts).toEqual([
      { kind: "waiting", count: 2 },
      { kind: "done", count: 1 },
      { kind: "running", count: 1 },
      { kind: "idle", count: 1 },
      { kind: "ended", count: 2 },
    ]);
    expect(summaryText(parts)).toBe("Sessions: 2 waiting for input, 1 done, 1 running, 1 idle, 2 ended");
  });

  it.each([
    [{ runtimeState: "running", effectiveState: "running" }, true],
    [{ runtimeState: "unknown" }, true],
    [{ runtimeState: "error", effectiveState: "error" }, false],
    [{ runtimeState: "running", effectiveState: "creating" }, false],
    [{ runtimeState: "idle", createFailed: true }, false],
  ])("status of %o shows the summary: %s", (w, want) => {
    expect(showsSummary({ id: "w", name: "w", ...w } as Workstream)).toBe(want);
  });

  it.each([
    ["a failed create keeps why", { runtimeState: "error", createFailed: true, statusMessage: "destination /x already exists" }, "kept"],
    ["any workstream in error keeps it", { runtimeState: "error", statusMessage: "gone" }, "kept"],
    ["a passing message can go", { runtimeState: "idle", statusMessage: "Rebased" }, "dismissable"],
    ["no message, no line", { runtimeState: "error", statusMessage: "" }, "none"],
  ])("%s", (_, w, want) => {
    expect(messageLine({ id: "w", name: "w", ...w } as Workstream)).toBe(want);
  });
});

describe("session rows", () => {
  const ended = (id: string, at?: string): Session => ({ id, state: "done", ended: true, endedAt: at });
  const list: Session[] = [
    ended("e1", "2026-01-01T10:00:00Z"),
    { id: "l1", state: "running" },
    ended("e2"),
    ended("e3", "2026-01-03T10:00:00Z"),
    { id: "l2", state: "idle" },
    ended("e4", "2026-01-02T10:00:00Z"),
  ];
  it.each([
    ["folded", false, [], ["e3", "e4", "e1"], 1],
    ["unfolded", true, [], ["e3", "e4", "e1", "e2"], 0],
    ["folded, keeping a focused one", false, ["e2"], ["e3", "e4", "e1", "e2"], 0],
  ])("%s", (_, unfolded, keep, shown, hidden) => {
    const r = sessionRows(list, unfolded as boolean, new Set(keep as string[]));
    expect(r.live.map((s) => s.id)).toEqual(["l1", "l2"]);
    expect(r.ended.map((s) => s.id)).toEqual(shown);
    expect(r.endedCount).toBe(4);
    expect(r.hidden).toBe(hidden);
  });
  it("three ended sessions do not fold", () => {
    expect(sessionRows(list.slice(0, 4), false).hidden).toBe(0);
  });
  it.each([
    [1, "1 more ended session"],
    [2, "2 more ended sessions"],
  ])("fold label %i", (n, want) => expect(foldLabel(n)).toBe(want));
});

describe("times", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  const min = 60000;
  it.each([
    [30 * 1000, "just now"],
    [1 * min, "1 min ago"],
    [59 * min, "59 min ago"],
    [60 * min, "1 h ago"],
    [23 * 60 * min, "23 h ago"],
    [24 * 60 * min, "yesterday"],
    [48 * 60 * min, "2 days ago"],
  ])("%i ms ago", (ago, want) => expect(relativeTime(now - ago, now)).toBe(want));
  it.each([
    [{ id: "s", state: "stopped", endedAt: "2026-03-10T11:55:00Z" }, "Stopped · 5 min ago"],
    [{ id: "s", state: "done", endedAt: "2026-03-10T11:55:00Z" }, "Ended · 5 min ago"],
    [{ id: "s", state: "done" }, "Ended"],
  ])("ended label of %o", (s, want) => expect(endedLabel(s, now)).toBe(want));
});

describe("texts", () => {
  it.each([
    ["/home/u/proj-wt", "/home/u/proj", "../proj-wt"],
    ["/home/u/proj-wt/", "/home/u/proj/", "../proj-wt"],
    ["/tmp/elsewhere", "/home/u/proj", "/tmp/elsewhere"],
  ])("dir %s", (dir, project, want) => expect(dirLabel(dir, project)).toBe(want));

  it.each([
    [
      { strategyId: "worktree", strategy: "worktree", branch: "feat", workingDir: "/u/app-feat" },
      "Its worktree folder /u/app-feat (branch feat) goes too, with any uncommitted and untracked files in it, unless you keep the files.",
    ],
    // A copy's strategy label is "folder": no "folder directory".
    [{ strategyId: "copy", strategy: "folder" }, "Its folder goes too, with any uncommitted and untracked files in it, unless you keep the files."],
    [{ strategyId: "worktree", folderMissing: true }, "This will delete the workstream from Tessavine. No files are affected."],
    [{ strategyId: "in-place" }, "This will delete the workstream from Tessavine. No files are affected."],
  ])("delete text of %o", (w, want) => expect(deleteText({ id: "w", name: "w", ...w })).toBe(want));

  it.each([
    ["the session's own prefix gives way to its title", 'session "sess-1": session is stopping; wait for the stop to finish', "Fix bug", '"Fix bug": session is stopping; wait for the stop to finish'],
    ["a text that does not name it is prefixed", "starting session: launching claude: no such file", "Fix bug", '"Fix bug": starting session: launching claude: no such file'],
    ["the ID within is replaced", 'session "sess-1" not found', "Fix bug", 'session "Fix bug" not found'],
    ["no title: the ID it is", "Action failed.", " ", '"sess-1": Action failed.'],
  ])("session error text: %s", (_n, text, title, want) => expect(sessionErrorText(text, { id: "sess-1", title })).toBe(want));

  it.each([
    ["the session is as it was", [{ id: "s", state: "idle" }], false],
    ["a stop has begun", [{ id: "s", state: "stopping" }], false],
    ["the session moved on", [{ id: "s", state: "stopped" }], true],
    ["the session went", [{ id: "t", state: "idle" }], true],
  ])("a session's error, when %s: outlived %s", (_n, sessions, want) =>
    expect(errorOutlived({ text: "x", session: "s", states: ["idle"] }, sessions)).toBe(want),
  );
  it("a workstream's error outlives no session", () => expect(errorOutlived({ text: "x" }, [])).toBe(false));

  it.each([
    [1, '"ws" has a session still busy'],
    [3, '"ws" has 3 sessions still busy'],
  ])("busy title %i", (n, want) => expect(busyTitle("ws", n)).toBe(want));

  it.each([
    ["{project}-{project}", "app-app"],
    ["  ", ""],
    ["fix", "fix"],
  ])("template %s", (t, want) => expect(expandTemplate(t, "app")).toBe(want));
});
