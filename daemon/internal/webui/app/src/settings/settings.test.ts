import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaults, normalise } from "./model";
import { SettingsStore } from "./store";
import { errorKey } from "./page";
import { numberOnLeave } from "./fields";
import { entriesToSave } from "./openwith";
import { emulatorOptions, terminalSavable } from "./terminal";

describe("normalise", () => {
  it.each([
    ["sidebarSort outside its values", { projects: { sidebarSort: "size" } }, (s: any) => s.projects.sidebarSort, "insertion"],
    ["style outside its values", { notifications: { style: "loud" } }, (s: any) => s.notifications.style, "native"],
    ["a key of another type keeps the default", { sessions: { previewLines: "12" } }, (s: any) => s.sessions.previewLines, 20],
    ["a missing key takes the page's default", { notifications: { sound: "ping" } }, (s: any) => s.notifications.quietSeconds, 15],
    ["keys the defaults lack pass through", { future: { x: 1 } }, (s: any) => s.future, { x: 1 }],
    ["lastUsed passes through", { sessions: { defaultAgent: { value: "codex", useLastUsed: true, lastUsed: "gemini" } } },
      (s: any) => s.sessions.defaultAgent, { value: "codex", useLastUsed: true, lastUsed: "gemini" }],
    ["open-with rows need a string label and command", {
      openWith: { entries: [
        { id: 7, label: "Vim", command: "vim .", inTerminal: "yes", fixed: 1 },
        { label: "No command" },
        "junk",
        { id: "terminal", label: "Terminal", command: "", inTerminal: true, fixed: true },
      ] } },
      (s: any) => s.openWith.entries,
      [
        { id: "", label: "Vim", command: "vim .", inTerminal: false, fixed: false },
        { id: "terminal", label: "Terminal", command: "", inTerminal: true, fixed: true },
      ]],
    ["not an object", "nope", (s: any) => s, defaults()],
  ])("%s", (_name, raw, pick, want) => {
    expect(pick(normalise(raw))).toEqual(want);
  });
});

describe("save", () => {
  let calls: { method: string; body: any }[];
  let answers: ((r: Response) => void)[];
  beforeEach(() => {
    vi.useFakeTimers();
    calls = [];
    answers = [];
    vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
      calls.push({ method: init.method!, body: init.body ? JSON.parse(String(init.body)) : undefined });
      if (init.method === "GET" && url === "/api/settings") {
        const s = defaults();
        s.sessions.previewLines = 20;
        return Promise.resolve(new Response(JSON.stringify(s)));
      }
      return new Promise<Response>((resolve) => answers.push(resolve));
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  async function loaded() {
    const s = new SettingsStore();
    await s.load();
    calls.length = 0;
    return s;
  }

  it("three changes within 300 ms send one PUT with the last state", async () => {
    const s = await loaded();
    for (const n of [3, 4, 5]) {
      s.setSection("sessions", { previewLines: n });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(300);
    expect(calls.map((c) => c.method)).toEqual(["PUT"]);
    expect(calls[0].body.sessions.previewLines).toBe(5);
  });

  it("one request at a time; a change made meanwhile goes after it", async () => {
    const s = await loaded();
    s.setSection("sessions", { previewLines: 3 });
    await vi.advanceTimersByTimeAsync(300);
    s.setSection("sessions", { previewLines: 4 });
    await vi.advanceTimersByTimeAsync(300);
    expect(calls).toHaveLength(1);
    answers[0](new Response(JSON.stringify({ ...defaults(), sessions: { previewLines: 3 } })));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c.body.sessions.previewLines)).toEqual([3, 4]);
    // The answer to the first did not undo the newer edit.
    expect(s.settings.value.sessions.previewLines).toBe(4);
  });

  it("a rejection shows the daemon's text and takes the daemon's values back", async () => {
    const s = await loaded();
    s.setSection("sessions", { previewLines: 30 });
    await vi.advanceTimersByTimeAsync(300);
    answers[0](new Response(JSON.stringify({ error: "sessions.previewLines must be between 1 and 24" }), { status: 400 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c.method)).toEqual(["PUT", "GET"]);
    expect(s.saveError.value).toBe("sessions.previewLines must be between 1 and 24");
    expect(errorKey(s.saveError.value)).toBe("sessions.previewLines");
    expect(s.settings.value.sessions.previewLines).toBe(20);
  });

  it.each([
    ["a 500 without a text", () => Promise.resolve(new Response("", { status: 500 })), "The daemon rejected the settings (HTTP 500)."],
    ["a network failure", () => Promise.reject(new TypeError("down")), "Could not reach the daemon — your change may not have been saved."],
  ])("%s reads its text", async (_name, answer, want) => {
    const s = await loaded();
    vi.stubGlobal("fetch", answer);
    s.setSection("projects", { confirmRemove: false });
    await vi.advanceTimersByTimeAsync(300);
    expect(s.saveError.value).toBe(want);
  });

  it("a failed first load leaves editing off", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("down")));
    const dead = new SettingsStore();
    await dead.load();
    expect([dead.loaded.value, dead.ready.value]).toEqual([true, false]);
    dead.setSection("projects", { confirmRemove: false });
    expect(dead.settings.value.projects.confirmRemove).toBe(true);
  });
});

describe("settings fields", () => {
  it.each([
    ["12", 20, 1, 24, true, 12],
    ["99", 20, 1, 24, true, 24],
    ["0", 20, 1, 24, true, 1],
    ["", 20, 1, 24, true, 20],
    ["-", 20, 1, 24, true, 20],
    ["0.05", 0.5, 0.1, 86400, false, 0.1],
    ["2.5", 0.5, 0.1, 86400, false, 2.5],
  ])("number %j (was %d, %d..%d)", (text, prev, min, max, whole, want) => {
    expect(numberOnLeave(text, prev, min, max, whole)).toBe(want);
  });

  it("save errors land under the field they name", () => {
    expect(errorKey("terminal.command must include {command}")).toBe("terminal.command");
    expect(errorKey("projects.sidebarSortx bad")).toBe(null);
    expect(errorKey("invalid request body")).toBe(null);
  });

  it("open-with keeps complete rows and the fixed row's last saved form", () => {
    const fixed = { id: "terminal", label: "Terminal", command: "", inTerminal: true, fixed: true };
    const vim = { id: "open-with-1", label: "Vim", command: "vim .", inTerminal: false, fixed: false };
    const half = { id: "open-with-2", label: "Emacs", command: "", inTerminal: false, fixed: false };
    expect(entriesToSave([{ ...fixed, label: " " }, vim, half], [fixed])).toEqual([fixed, vim]);
    expect(entriesToSave([{ ...half, inTerminal: true }], [])).toEqual([{ ...half, inTerminal: true }]);
  });

  it("terminal options and the {command} rule", () => {
    expect(emulatorOptions(null, false).map((o) => o.label)).toEqual(["Automatic", "Custom command"]);
    expect(emulatorOptions({ automatic: "", emulators: [{ id: "xterm", label: "xterm", installed: false }] }, false).map((o) => o.label))
      .toEqual(["Automatic (none installed)", "xterm (not installed)", "Custom command"]);
    expect(emulatorOptions({ automatic: "kitty", emulators: [] }, false)[0].label).toBe("Automatic (kitty)");
    expect(terminalSavable("custom", "alacritty -e")).toBe(false);
    expect(terminalSavable("custom", "alacritty -e {command}")).toBe(true);
    expect(terminalSavable("auto", "")).toBe(true);
  });
});
