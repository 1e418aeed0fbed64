import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { connection } from "../connection";
import { settingsStore } from "../settings/store";
import type { Project } from "../state";
import type { Session, Workstream } from "./model";
import { draftDelayMs } from "./forms";
import { providerCaps } from "./ops";
import { toasts } from "../ui/toasts";
import { ProjectView } from "./view";

let root: HTMLElement;
let calls: { method: string; url: string; body: unknown }[];
let answers: ((method: string, url: string) => { status: number; body: unknown } | undefined)[];

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  connection.value = "connected";
  providerCaps.value = { local: { oneOffPrompt: true, sessionStartStop: true } };
  calls = [];
  answers = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const method = init.method ?? "GET";
    calls.push({ method, url, body: init.body ? JSON.parse(String(init.body)) : undefined });
    const a = answers.map((f) => f(method, url)).find((x) => x) ?? { status: 200, body: {} };
    return new Response(JSON.stringify(a.body), { status: a.status });
  });
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const text = () => root.textContent ?? "";
const button = (label: string) =>
  [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label)!;
async function press(label: string) {
  await act(async () => button(label).click());
  await flush();
}

function project(ws: Workstream[]): Project {
  return { id: "p1", name: "app", path: "/home/u/app", gitBacked: true, workstreams: ws as unknown as Project["workstreams"], untrackedWorktrees: [] };
}
const ws = (sessions: Session[], extra: Partial<Workstream> = {}): Workstream => ({
  id: "ws-1",
  name: "main",
  provider: "core",
  runtimeState: "running",
  effectiveState: "running",
  inProjectFolder: true,
  sessions,
  ...extra,
});
const show = (p: Project) => act(() => render(<ProjectView project={p} />, root));

describe("project view", () => {
  it("shows the fallback texts of empty sections", async () => {
    await show(project([]));
    expect(text()).toContain("No workstream in the project folder.");
    expect(text()).toContain("No separate folders yet.");
    expect(text()).toContain("git");
    await press("Work here");
    expect(calls.at(-1)).toMatchObject({ method: "POST", url: "/api/projects/p1/default-workstream" });
  });

  it("folds ended sessions after three and unfolds them", async () => {
    const ended = (id: string, min: number): Session => ({ id, title: id, state: "done", ended: true, endedAt: new Date(Date.now() - min * 60000).toISOString() });
    await show(project([ws([{ id: "l", title: "live", state: "running", provider: "local" }, ended("e1", 5), ended("e2", 1), ended("e3", 90), ended("e4", 3000)])]));
    const titles = () => [...root.querySelectorAll(".session-title")].map((e) => e.textContent);
    expect(titles()).toEqual(["live", "e2", "e1", "e3"]);
    expect(text()).toContain("Ended · 4");
    expect(text()).toContain("Ended · 1 h ago");
    await press("1 more ended session");
    expect(titles()).toEqual(["live", "e2", "e1", "e3", "e4"]);
    expect(text()).toContain("Ended · 2 days ago");
    await press("Show fewer ended sessions");
    expect(titles()).toHaveLength(4);
  });

  it("shows Done after a run until the row is expanded, then Idle", async () => {
    const s = (state: string): Session => ({ id: "s1", title: "t", state, provider: "local" });
    await show(project([ws([s("waiting")])]));
    expect(root.querySelector(".state-label")!.textContent).toBe("Waiting for input");
    await show(project([ws([s("idle")])]));
    expect(root.querySelector(".state-label")!.textContent).toBe("Done");
    await press("Show details");
    expect(root.querySelector(".state-label")!.textContent).toBe("Idle");
  });

  it("sends text, and keys from an empty box", async () => {
    await show(project([ws([{ id: "s1", title: "t", state: "waiting", provider: "local" }])]));
    const input = root.querySelector<HTMLInputElement>('input[aria-label="Send text to the session…"]')!;
    await act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true })));
    await flush();
    expect(calls.at(-1)).toEqual({ method: "POST", url: "/api/projects/p1/workstreams/ws-1/sessions/s1/key", body: { key: "up" } });
    await act(() => {
      input.value = "ls";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => root.querySelector<HTMLFormElement>("form.send-text")!.requestSubmit());
    await flush();
    expect(calls.at(-1)).toEqual({ method: "POST", url: "/api/projects/p1/workstreams/ws-1/sessions/s1/prompt", body: { text: "ls" } });
  });

  it("points the window of a browser open mode at the returned data.url", async () => {
    const url = "http://127.0.0.1:3000/?fake=s1";
    answers.push((m, u) => (m === "POST" && u.endsWith("/open-with") ? { status: 200, body: { mode: "link:web-ide", data: { target: "browser", url } } } : undefined));
    const win = { opener: {} as unknown, location: { href: "" }, close: vi.fn() };
    vi.stubGlobal("open", vi.fn(() => win));
    const modes = [{ id: "link:web-ide", label: "Web IDE", opensInBrowser: true, default: false }];
    await show(project([ws([{ id: "s1", title: "t", state: "running" }], { openModes: modes } as Partial<Workstream>)]));
    await press("Open with");
    await act(async () => root.querySelector<HTMLButtonElement>('[role="menuitem"]')!.click());
    await flush();
    expect(calls.at(-1)).toMatchObject({ method: "POST", url: "/api/projects/p1/workstreams/ws-1/open-with", body: { mode: "link:web-ide" } });
    expect(win.location.href).toBe(url);
    expect(win.opener).toBeNull();
    expect(win.close).not.toHaveBeenCalled();
  });

  it("resends a busy delete with force and the same keepFiles", async () => {
    answers.push((m, url) =>
      m === "DELETE" && calls.filter((c) => c.method === "DELETE").length === 1 && url.endsWith("/workstreams/ws-1")
        ? { status: 409, body: { error: "busy", reason: "sessionsRunning", sessions: [{ id: "s1", title: "<b>x</b>", state: "running" }] } }
        : undefined,
    );
    await show(project([ws([{ id: "s1", title: "<b>x</b>", state: "running" }], { inProjectFolder: false, strategyId: "worktree", strategy: "worktree", branch: "feat", workingDir: "/home/u/app-feat" })]));
    expect(text()).toContain("../app-feat");
    await press("Delete this workstream");
    expect(text()).toContain("Its worktree folder /home/u/app-feat (branch feat) goes too, with any uncommitted and untracked files in it");
    await press("Keep files");
    expect(text()).toContain('"main" has a session still busy');
    expect(text()).toContain("<b>x</b> (Running)");
    expect(root.querySelector("b")).toBeNull();
    await press("Stop and delete");
    const dels = calls.filter((c) => c.method === "DELETE");
    expect(dels.map((c) => c.body)).toEqual([
      { keepFiles: true, force: false },
      { keepFiles: true, force: true },
    ]);
    expect(text()).not.toContain("still busy");
  });

  it("locks a fresh conversation when the session cannot continue", async () => {
    answers.push((m, url) =>
      m === "GET" && url.endsWith("/launch-config")
        ? { status: 200, body: { schema: { type: "object", properties: { model: { type: "string" } } }, config: { model: "x" }, continueRefusal: "another session works in this folder" } }
        : undefined,
    );
    await show(project([ws([{ id: "s1", title: "t", state: "idle", provider: "local", restartable: true }])]));
    await press("Session actions");
    await press("Restart with settings…");
    const box = [...root.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')].find((b) => b.parentElement!.textContent!.includes("Start a fresh conversation"))!;
    expect(box.checked).toBe(true);
    expect(box.disabled).toBe(true);
    expect(text()).toContain("Another session works in this folder");
    await act(async () => root.querySelector<HTMLFormElement>("dialog form.schema-form")!.requestSubmit());
    await flush();
    expect(calls.at(-1)).toEqual({ method: "POST", url: "/api/projects/p1/workstreams/ws-1/sessions/s1/restart", body: { config: { model: "x" }, fresh: true } });
  });

  it("moves through the list with the keys and keeps the focus across state events", async () => {
    const two = [
      { id: "s1", title: "a", state: "idle" },
      { id: "s2", title: "b", state: "idle" },
    ];
    await show(project([ws(two)]));
    const key = (k: string) => act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })));
    const focused = () => (document.activeElement as HTMLElement).dataset.id;
    await act(() => root.querySelector<HTMLElement>("[data-nav='card']")!.focus());
    await key("ArrowDown");
    expect(focused()).toBe("s1");
    await key("End");
    expect(focused()).toBe("s2");
    await key("ArrowLeft");
    expect(focused()).toBe("ws-1");
    await key("ArrowRight");
    expect(focused()).toBe("s1");
    await show(project([ws([{ ...two[0], state: "running" }, two[1]])]));
    expect(focused()).toBe("s1");
    await show(project([ws([two[1]])]));
    expect(focused()).toBe("s2");
  });

  it.each([
    ["the focused row goes with the first event after focusing", true],
    ["the focus left the list for another element", false],
  ])("a state event that removes the focused row: %s", async (_n, inList) => {
    const rows = [
      { id: "s1", title: "a", state: "idle" },
      { id: "s2", title: "b", state: "idle" },
    ];
    await show(project([ws(rows)]));
    const outside = document.createElement("button");
    document.body.append(outside);
    try {
      await act(() => root.querySelector<HTMLElement>('[data-id="s1"]')!.focus());
      if (!inList) await act(() => outside.focus());
      await show(project([ws([rows[1]])]));
      expect((document.activeElement as HTMLElement).dataset.id).toBe(inList ? "s2" : undefined);
      if (!inList) expect(document.activeElement).toBe(outside);
    } finally {
      outside.remove();
    }
  });

  it("opens the actions menu with Shift+F10 or the menu key, and reaches and adds untracked worktrees", async () => {
    const p = project([ws([{ id: "s1", title: "a", state: "idle" }])]);
    p.untrackedWorktrees = [{ name: "wt", path: "/home/u/wt", branch: "wt" }] as unknown as Project["untrackedWorktrees"];
    await show(p);
    const key = (k: string, shiftKey = false) =>
      act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true, cancelable: true })));
    const focused = () => document.activeElement as HTMLElement;
    const menus: [string, string, boolean, string][] = [
      ["ws-1", "F10", true, "Rename"],
      ["s1", "ContextMenu", false, "Show details"],
    ];
    for (const [id, k, shift, item] of menus) {
      await act(() => root.querySelector<HTMLElement>(`[data-nav][data-id="${id}"]`)!.focus());
      await key(k, shift);
      await flush();
      const items = [...root.querySelectorAll('[role="menu"] [role="menuitem"]')].map((x) => x.textContent);
      expect(items, id).toContain(item);
      await key("Escape");
    }
    // Plain F10 is not the menu key.
    await act(() => root.querySelector<HTMLElement>('[data-id="ws-1"]')!.focus());
    await key("F10");
    expect(root.querySelector('[role="menu"]')).toBeNull();
    await key("End");
    expect(focused().dataset.nav).toBe("worktrees");
    await key("ArrowRight");
    expect(focused().dataset.id).toBe("/home/u/wt");
    await key("ArrowLeft");
    expect(focused().dataset.nav).toBe("worktrees");
    await key("ArrowDown");
    await key("Enter");
    await flush();
    expect(calls.at(-1)).toEqual({ method: "POST", url: "/api/projects/p1/worktree-workstreams", body: { path: "/home/u/wt" } });
  });

  it("fills the name from the draft until the user types one, then creates", async () => {
    answers.push((m, url) => {
      if (m === "GET" && url.endsWith("/workstream-providers"))
        return { status: 200, body: [{ id: "core", label: "Core", workstreamSchema: { type: "object", properties: { strategy: { type: "string", enum: ["in-place", "worktree"], default: "worktree" } } } }] };
      if (m === "POST" && url.endsWith("/workstream-draft")) return { status: 200, body: { name: "app-1", config: { strategy: "in-place" } } };
      if (m === "POST" && url.endsWith("/workstreams")) return { status: 201, body: { id: "creating-1" } };
      return undefined;
    });
    const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, draftDelayMs + 50))));
    await show(project([]));
    await press("New workstream");
    await settle();
    const name = root.querySelector<HTMLInputElement>('input[name="name"]')!;
    expect(name.value).toBe("app-1");
    // It landed in the focused field selected, so typing replaces it rather
    // than adding to it.
    expect(document.activeElement).toBe(name);
    expect([name.selectionStart, name.selectionEnd]).toEqual([0, "app-1".length]);
    expect(root.querySelector('form.schema-form [role="radio"][aria-checked="true"]')?.textContent).toBe("in-place");
    await act(() => {
      name.value = "mine";
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await settle();
    expect(name.value).toBe("mine");
    // What the last draft filled in is the draft's to derive again.
    expect(calls.filter((c) => c.url.endsWith("/workstream-draft")).at(-1)!.body).toEqual({ providerId: "core", name: "mine", config: {} });
    await act(async () => root.querySelector<HTMLFormElement>("form.schema-form")!.requestSubmit());
    await flush();
    expect(calls.find((c) => c.url.endsWith("/p1/workstreams"))!.body).toEqual({ providerId: "core", name: "mine", config: { strategy: "in-place" } });
    expect(root.querySelector('[aria-label="New workstream"]')).toBeNull();
    await show(project([ws([], { id: "creating-1", name: "mine", effectiveState: "creating", inProjectFolder: false })]));
    expect((document.activeElement as HTMLElement).dataset.id).toBe("creating-1");
    await show(project([ws([], { id: "ws-9", name: "mine", placeholderId: "creating-1", inProjectFolder: false })]));
    expect((document.activeElement as HTMLElement).dataset.id).toBe("ws-9");
  });

  it("keeps a name from the name template as the user's own", async () => {
    answers.push((m, url) => {
      if (m === "GET" && url.endsWith("/workstream-providers")) return { status: 200, body: [{ id: "core", label: "Core", workstreamSchema: { type: "object", properties: {} } }] };
      if (m === "POST" && url.endsWith("/workstream-draft")) return { status: 200, body: { name: "app-1", config: {} } };
      if (m === "POST" && url.endsWith("/workstreams")) return { status: 201, body: { id: "creating-1" } };
      return undefined;
    });
    const saved = settingsStore.settings.value;
    settingsStore.settings.value = { ...saved, workstreams: { ...saved.workstreams, nameTemplate: "{project}-wip" } };
    try {
      await show(project([]));
      await press("New workstream");
      await act(async () => void (await new Promise((r) => setTimeout(r, draftDelayMs + 50))));
      expect(root.querySelector<HTMLInputElement>('input[name="name"]')!.value).toBe("app-wip");
      expect(calls.filter((c) => c.url.endsWith("/workstream-draft")).at(-1)!.body).toEqual({ providerId: "core", name: "app-wip", config: {} });
      await act(async () => root.querySelector<HTMLFormElement>("form.schema-form")!.requestSubmit());
      await flush();
      expect(calls.find((c) => c.url.endsWith("/p1/workstreams"))!.body).toEqual({ providerId: "core", name: "app-wip", config: {} });
    } finally {
      settingsStore.settings.value = saved;
    }
  });

  it("lets the drafted branch and destination follow the typed name until edited, hides what a strategy ignores, and creates with the typed name or none", async () => {
    const schema = {
      type: "object",
      properties: {
        strategy: { type: "string", enum: ["in-place", "worktree", "copy"], default: "worktree" },
        branch: { type: "string", title: "Branch" },
        baseRef: { type: "string", title: "Base ref", default: "main" },
        path: { type: "string", title: "Destination path" },
      },
    };
    // A draft as the daemon makes it: what the request leaves out or empty is
    // derived from the name.
    answers.push((m, url) => {
      if (m === "GET" && url.endsWith("/workstream-providers")) return { status: 200, body: [{ id: "core", label: "Core", workstreamSchema: schema }] };
      if (m === "POST" && url.endsWith("/workstream-draft")) {
        const b = calls.at(-1)!.body as { name?: string; config: Record<string, string> };
        const n = b.name ?? "app";
        return { status: 200, body: { name: n, config: { branch: b.config.branch || n, path: b.config.path || "/ws/app-" + n } } };
      }
      if (m === "POST" && url.endsWith("/workstreams")) return { status: 201, body: { id: "creating-1" } };
      return undefined;
    });
    const field = (key: string) => root.querySelector<HTMLInputElement>(`[data-ptr="/${key}"] input`);
    const drafts = () => calls.filter((c) => c.url.endsWith("/workstream-draft"));
    // until waits, a bounded while, for what the drafts bring.
    const until = async (what: () => boolean) => {
      for (let i = 0; i < 500 && !what(); i++) await act(async () => void (await new Promise((r) => setTimeout(r, 10))));
      expect(what()).toBe(true);
    };
    const values = () => [field("branch")?.value, field("path")?.value];
    const type = async (el: HTMLInputElement, v: string) => {
      const before = drafts().length;
      await act(() => {
        el.value = v;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await until(() => drafts().length > before);
      await flush();
    };
    const created = () => calls.filter((c) => c.url.endsWith("/p1/workstreams")).at(-1)!.body;
    const submit = async () => {
      await act(async () => root.querySelector<HTMLFormElement>("form.schema-form")!.requestSubmit());
      await flush();
    };

    await show(project([]));
    await press("New workstream");
    await until(() => field("path")?.value === "/ws/app-app");
    const name = root.querySelector<HTMLInputElement>('input[name="name"]')!;
    expect([name.value, ...values()]).toEqual(["app", "app", "/ws/app-app"]);
    await type(name, "feature-x");
    await until(() => field("path")?.value === "/ws/app-feature-x");
    expect(values()).toEqual(["feature-x", "/ws/app-feature-x"]);
    // A branch the user typed stays; the destination still follows the name.
    await type(field("branch")!, "fix-1");
    await type(name, "feature-y");
    await until(() => field("path")?.value === "/ws/app-feature-y");
    expect(values()).toEqual(["fix-1", "/ws/app-feature-y"]);
    expect(calls.filter((c) => c.url.endsWith("/workstream-draft")).at(-1)!.body).toEqual({
      providerId: "core",
      name: "feature-y",
      config: { strategy: "worktree", branch: "fix-1", baseRef: "main" },
    });
    // A copy has no branch, the project folder neither a branch nor a destination.
    await act(() => [...root.querySelectorAll<HTMLElement>('[role="radio"]')].find((r) => r.textContent === "copy")!.click());
    expect([field("branch"), field("baseRef"), field("path")?.value]).toEqual([null, null, "/ws/app-feature-y"]);
    await submit();
    expect(created()).toEqual({ providerId: "core", name: "feature-y", config: { strategy: "copy", path: "/ws/app-feature-y" } });

    // Without a typed name the daemon names it: the drafted name is not sent.
    await press("New workstream");
    await until(() => root.querySelector<HTMLInputElement>('input[name="name"]')?.value === "app");
    await act(() => [...root.querySelectorAll<HTMLElement>('[role="radio"]')].find((r) => r.textContent === "in-place")!.click());
    expect([field("branch"), field("path")]).toEqual([null, null]);
    await submit();
    expect(created()).toEqual({ providerId: "core", name: "", config: { strategy: "in-place" } });
  });

  it.each([
    ["in place", { strategyId: "in-place" }, true],
    ["a worktree", { strategyId: "worktree", strategy: "worktree", inProjectFolder: false }, false],
  ])("with confirmation off, deleting %s asks first: %s", async (_, extra, atOnce) => {
    const saved = settingsStore.settings.value;
    settingsStore.settings.value = { ...saved, workstreams: { ...saved.workstreams, confirmRemove: false } };
    try {
      await show(project([ws([], extra)]));
      await press("Delete this workstream");
      expect(calls.some((c) => c.method === "DELETE")).toBe(atOnce);
      expect(root.querySelector("dialog") !== null).toBe(!atOnce);
    } finally {
      settingsStore.settings.value = saved;
    }
  });
});

describe("project removal", () => {
  const notSaved = "removed but not saved: no space left on device; it stays in memory and is saved once the disk has room";
  const other: Project = { id: "p2", name: "next", path: "/home/u/next", gitBacked: false, workstreams: [], untrackedWorktrees: [] };
  const alert = () => root.querySelector(".project-head [role='alert']")?.textContent;
  beforeEach(() => {
    toasts.value = [];
    const saved = settingsStore.settings.value;
    settingsStore.settings.value = { ...saved, projects: { ...saved.projects, confirmRemove: false } };
    return () => void (settingsStore.settings.value = saved);
  });

  // The answer waits until the view has moved on, or not.
  it.each([
    ["the view moved on first: a toast naming it, never a line under the next project", true],
    ["the project is still shown: the line under it", false],
  ])("%s", async (_n, movedOn) => {
    let answer = (_: Response) => {};
    vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
      calls.push({ method: init.method ?? "GET", url, body: undefined });
      return new Promise<Response>((resolve) => (answer = resolve));
    });
    await show(project([]));
    await press("Stop tracking this project");
    expect(calls.at(-1)).toMatchObject({ method: "DELETE", url: "/api/projects/p1" });
    if (movedOn) await show(other);
    await act(async () => answer(new Response(JSON.stringify({ error: notSaved }), { status: 500 })));
    await flush();
    if (movedOn) {
      expect(alert()).toBeUndefined();
      expect(toasts.value.map((t) => [t.title, t.body])).toEqual([['Project "app"', notSaved]]);
    } else {
      expect(alert()).toBe(notSaved);
      expect(toasts.value).toEqual([]);
    }
  });
});

describe("session and workstream actions", () => {
  const sessionURL = "/api/projects/p1/workstreams/ws-1/sessions/s1";
  const sent = () => calls.filter((c) => c.method !== "GET");
  const dialog = () => root.querySelector("dialog");
  const key = (el: Element, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })));
  const warn = { stopWarning: "Its work is lost." };

  // [case, session, menu item, question asked first (title, text) or none, request sent]
  const cases: [string, Partial<Session>, string, [string, string] | null, { method: string; url: string; body?: unknown }][] = [
    ["Stop with a warning asks", { state: "running", capabilities: warn }, "Stop", ['Stop "t"?', "Its work is lost."], { method: "POST", url: "/stop" }],
    ["Stop without a warning", { state: "running" }, "Stop", null, { method: "POST", url: "/stop" }],
    [
      "Stop while starting cancels the startup",
      { state: "starting", placeholder: true },
      "Stop",
      ['Stop starting "t"?', "Its startup is cancelled, and the session goes."],
      { method: "DELETE", url: "" },
    ],
    ["Continue an ended session", { state: "done", ended: true }, "Continue", null, { method: "POST", url: "/start" }],
    [
      "Delete of a live session adds its warning",
      { state: "running", capabilities: warn },
      "Delete",
      ['Delete "t"?', "This will delete the session from the workstream. Its work is lost."],
      { method: "DELETE", url: "" },
    ],
    [
      "Delete of an ended session leaves the warning out",
      { state: "done", ended: true, capabilities: warn },
      "Delete",
      ['Delete "t"?', "This will delete the session from the workstream."],
      { method: "DELETE", url: "" },
    ],
    ["Delete of a failed session does not ask", { state: "error", capabilities: warn }, "Delete", null, { method: "DELETE", url: "" }],
    [
      "Restart in Tessavine asks with the take-over warning",
      { state: "running", restartable: true, capabilities: { takeOver: true, takeOverWarning: "Its terminal closes." } },
      "Restart in Tessavine",
      ['Restart "t" in Tessavine?', "Its terminal closes."],
      { method: "POST", url: "/restart", body: {} },
    ],
  ];
  it.each(cases)("%s", async (_n, session, item, asked, want) => {
    await show(project([ws([{ id: "s1", title: "t", provider: "local", ...session }])]));
    await press("Session actions");
    await press(item);
    if (asked) {
      expect(dialog()?.getAttribute("aria-label")).toBe(asked[0]);
      expect(dialog()!.querySelector("p")!.textContent).toBe(asked[1]);
      expect(sent()).toEqual([]);
      await press(dialog()!.querySelector("button.primary")!.textContent!);
      expect(dialog()).toBeNull();
    }
    expect(sent()).toEqual([{ method: want.method, url: sessionURL + want.url, body: want.body }]);
  });

  it("a stopping session shows it, and offers no second stop, no open and no input", async () => {
    await show(project([ws([{ id: "s1", title: "t", state: "stopping", provider: "local" }], { runtimeState: "stopping", effectiveState: "stopping" })]));
    expect(root.querySelector(".session-row .state-label")!.textContent).toBe("Stopping");
    expect(root.querySelector(".session-row .dot")!.classList).toContain("dot-pulse");
    expect(root.querySelector(".ws-state")!.textContent).toContain("Stopping");
    const open = root.querySelector<HTMLButtonElement>('.session-row button[data-mnemonic="o"]')!;
    expect(open.disabled).toBe(true);
    expect(open.title).toBe("Session is not running");
    expect(root.querySelector("form.send-text")).toBeNull();
    await press("Session actions");
    const items = [...root.querySelectorAll('[role="menuitem"]')].map((e) => e.textContent);
    expect(items).not.toContain("Stop");
    expect(items).toContain("Delete");
  });

  it.each([
    ["the session moves on", async () => show(project([ws([{ id: "s1", title: "t", state: "idle", provider: "local" }])]))],
    ["a later action on it succeeds", async () => {
      await press("Session actions");
      await press("Continue");
    }],
  ])("a session's error names it by its title, and goes when %s", async (_n, after) => {
    const stopped = project([ws([{ id: "s1", title: "t", state: "stopped", ended: true, provider: "local" }])]);
    let refuse = true;
    answers.push((m, u) => (m === "POST" && u.endsWith("/start") && refuse ? { status: 500, body: { error: 'session "s1": starting session: boom' } } : undefined));
    await show(stopped);
    await press("Session actions");
    await press("Continue");
    const alert = () => root.querySelector('.ws-card [role="alert"]')?.textContent;
    expect(alert()).toBe('"t": starting session: boom');
    await show(stopped);
    expect(alert()).toBe('"t": starting session: boom');
    refuse = false;
    await after();
    await flush();
    expect(alert()).toBeUndefined();
  });

  it.each([
    ["a new name is sent", "new", [{ method: "PATCH", url: sessionURL, body: { title: "new" } }]],
    ["an empty name goes back to the default one", "  ", [{ method: "DELETE", url: sessionURL + "/title", body: undefined }]],
    ["the same name sends nothing", " t ", []],
  ])("renames a session: %s", async (_n, value, want) => {
    await show(project([ws([{ id: "s1", title: "t", state: "idle" }])]));
    await act(() => root.querySelector<HTMLElement>('[data-id="s1"]')!.focus());
    await key(document.activeElement!, "F2");
    const input = root.querySelector<HTMLInputElement>('input[aria-label="Session name"]')!;
    input.value = value;
    await key(input, "Enter");
    await flush();
    expect(sent()).toEqual(want);
    expect(root.querySelector('input[aria-label="Session name"]')).toBeNull();
    expect((document.activeElement as HTMLElement).dataset.id).toBe("s1");
  });

  it("warns in the row when a session rename is refused, until one succeeds", async () => {
    let refuse = true;
    answers.push((m) => (m === "PATCH" && refuse ? { status: 400, body: { error: "Title too long." } } : undefined));
    await show(project([ws([{ id: "s1", title: "t", state: "idle" }])]));
    const rename = async (v: string) => {
      await press("Session actions");
      await press("Rename");
      const input = root.querySelector<HTMLInputElement>('input[aria-label="Session name"]')!;
      input.value = v;
      await key(input, "Enter");
      await flush();
    };
    await rename("long");
    expect(root.querySelector('.session-row [role="alert"]')?.textContent).toBe("Title too long.");
    refuse = false;
    await rename("short");
    expect(root.querySelector('.session-row [role="alert"]')).toBeNull();
  });

  it("keeps a refused workstream name open with the reason; Escape drops both", async () => {
    answers.push((m, u) =>
      m === "PATCH" && u.endsWith("/workstreams/ws-1") && (calls.at(-1)!.body as { name: string }).name === "taken"
        ? { status: 400, body: { error: "invalid", fields: { "/name": "is in use" } } }
        : undefined,
    );
    await show(project([ws([])]));
    const card = root.querySelector<HTMLElement>("[data-nav='card']")!;
    const nameInput = () => root.querySelector<HTMLInputElement>('input[aria-label="Workstream name"]');
    const alert = () => card.querySelector('[role="alert"]')?.textContent;
    await act(() => card.focus());
    await key(card, "F2");
    nameInput()!.value = "taken";
    await key(nameInput()!, "Enter");
    await flush();
    expect(nameInput()).not.toBeNull();
    expect(alert()).toBe("is in use");
    await key(nameInput()!, "Escape");
    expect(nameInput()).toBeNull();
    expect(alert()).toBeUndefined();
    expect(document.activeElement).toBe(card);
    await key(card, "F2");
    nameInput()!.value = "free";
    await key(nameInput()!, "Enter");
    await flush();
    expect(nameInput()).toBeNull();
    expect(document.activeElement).toBe(card);
    expect(sent().map((c) => c.body)).toEqual([{ name: "taken" }, { name: "free" }]);
  });

  it.each([
    ["session", '[data-id="s1"]', "Session name"],
    ["workstream", "[data-nav='card']", "Workstream name"],
  ])("keeps a %s name being typed when a state event redraws the view", async (_n, item, label) => {
    const p = (state: string) => project([ws([{ id: "s1", title: "t", state, provider: "local" }], { name: "main" })]);
    await show(p("idle"));
    const el = root.querySelector<HTMLElement>(item)!;
    await act(() => el.focus());
    await key(el, "F2");
    const input = () => root.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
    input().value = "half typ";
    await show(p("running"));
    await flush();
    expect(input().value).toBe("half typ");
  });

  // The edit ends on Enter, and again on the blur of the input that goes
  // (Chromium fires it as the input is taken out) or on a second Enter while
  // the answer is awaited: one request all the same.
  it.each([
    ["a project's Enter, then its blur", "h2", "Project name", ["Enter", "blur"], [{ method: "PATCH", url: "/api/projects/p1", body: { name: "new" } }]],
    ["a project's Escape, then its blur", "h2", "Project name", ["Escape", "blur"], []],
    [
      "a workstream's Enter twice before the answer",
      "[data-nav='card']",
      "Workstream name",
      ["Enter", "Enter"],
      [{ method: "PATCH", url: "/api/projects/p1/workstreams/ws-1", body: { name: "new" } }],
    ],
    ["a session's Enter, then its blur", '[data-id="s1"]', "Session name", ["Enter", "blur"], [{ method: "PATCH", url: sessionURL, body: { title: "new" } }]],
  ])("sends one rename: %s", async (_n, item, label, events, want) => {
    await show(project([ws([{ id: "s1", title: "t", state: "idle", provider: "local" }])]));
    const el = root.querySelector<HTMLElement>(item)!;
    if (item === "h2") await act(() => void el.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    else {
      await act(() => el.focus());
      await key(el, "F2");
    }
    const input = root.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
    input.value = "new";
    // Both before the redraw, as the browser delivers them.
    await act(() => {
      for (const e of events) {
        if (e === "blur") input.dispatchEvent(new FocusEvent("blur"));
        else input.dispatchEvent(new KeyboardEvent("keydown", { key: e, bubbles: true, cancelable: true }));
      }
    });
    await flush();
    expect(sent()).toEqual(want);
  });

  it("dismisses the status message, and shows why when that fails", async () => {
    answers.push((m, u) => (m === "DELETE" && u.endsWith("/status") ? { status: 500, body: {} } : undefined));
    await show(project([ws([], { statusMessage: "Setup finished." } as Partial<Workstream>)]));
    await press("Dismiss this message");
    expect(sent()).toEqual([{ method: "DELETE", url: "/api/projects/p1/workstreams/ws-1/status", body: undefined }]);
    expect(root.querySelector('.ws-card [role="alert"]')?.textContent).toBe("Could not dismiss the message.");
  });

  it("shows why a create failed, with no way to dismiss it", async () => {
    const why = "creating workstream: destination /home/u/app-feat already exists";
    await show(project([ws([], { id: "creating-0a", name: "feat", runtimeState: "error", effectiveState: "error", createFailed: true, statusMessage: why })]));
    expect(root.querySelector(".ws-card .status-message")?.textContent).toBe(why);
    expect(button("Dismiss this message")).toBeUndefined();
    expect(button("Delete this workstream")).toBeDefined();
  });
});
