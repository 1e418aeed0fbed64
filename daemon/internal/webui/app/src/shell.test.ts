import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorText, fieldLabel, request } from "./api";
import { parseRoute, routeHash } from "./route";
import { readLogBuffer, readTheme } from "./storage";
import { updateOutcome } from "./topbar";
import { projects, selectProject, selectedProject, sortProjects, restoreSelection, type Project } from "./state";

describe("errorText", () => {
  it.each([
    [{ error: "project already exists" }, "project already exists"],
    [{ error: "x", fields: { "/sandbox/networkMode": "must be one of a, b" } }, "Network mode: must be one of a, b"],
    [{ fields: { "/a~1b": "bad", "/name": "too long" } }, "A/b: bad; Name: too long"],
    [{ fields: { "/": "whole thing wrong" } }, "Whole thing wrong"],
    [{}, "Delete failed."],
    ["not an object", "Delete failed."],
  ])("%j reads %j", (body, want) => {
    expect(errorText(body, "Delete failed.")).toBe(want);
  });

  it("labels the last pointer segment", () => {
    expect(fieldLabel("/x/refreshIntervalSec")).toBe("Refresh interval sec");
    expect(fieldLabel("/tilde~0name")).toBe("Tilde~name");
  });
});

describe("request", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("sends JSON with its content type and reads failures", async () => {
    const seen: RequestInit[] = [];
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      seen.push(init);
      return new Response(JSON.stringify({ error: "project already exists" }), { status: 409 });
    });
    const a = await request("POST", "/api/projects", { body: { path: "/p" } });
    expect(seen[0].headers).toEqual({ "Content-Type": "application/json" });
    expect(seen[0].body).toBe('{"path":"/p"}');
    expect(a).toMatchObject({ ok: false, status: 409, error: "project already exists" });
  });

  it("a thrown fetch reads Could not reach the daemon.", async () => {
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("network");
    });
    expect(await request("GET", "/api/version")).toMatchObject({ ok: false, status: 0, error: "Could not reach the daemon." });
  });
});

describe("routes", () => {
  it.each([
    ["", { name: "home" }],
    ["#!/", { name: "home" }],
    ["#!/settings", { name: "settings" }],
    ["#!/settings/terminal", { name: "settings", category: "terminal" }],
    ["#/settings//notifications/", { name: "settings", category: "notifications" }],
    ["#!/logs", { name: "logs" }],
    ["#!/nowhere", { name: "home" }],
    ["#!/settings/%", { name: "home" }],
    ["#!/settings/%E0%A4%A", { name: "home" }],
  ])("%s", (hash, want) => {
    expect(parseRoute(hash)).toEqual(want);
    expect(parseRoute(routeHash(parseRoute(hash)))).toEqual(want);
  });
});

describe("update answers", () => {
  it.each([
    [200, { updated: true, version: "1.3.0" }, { version: "1.3.0" }],
    [500, { error: "checksum mismatch" }, { reason: "checksum mismatch", retryable: true }],
    [502, null, { reason: "daemon responded with 502", retryable: true }],
    [409, { error: "installed by a package manager" }, { reason: "installed by a package manager", retryable: false }],
    [503, {}, { reason: "daemon responded with 503", retryable: false }],
    [0, null, { reason: "Could not reach the daemon.", retryable: true }],
  ])("%i %j", (status, body, want) => {
    expect(updateOutcome(status, body)).toEqual(want);
  });
});

describe("browser storage", () => {
  beforeEach(() => localStorage.clear());
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["purple", "system"],
    [null, "system"],
  ])("tv-theme %s reads %s", (stored, want) => {
    if (stored !== null) localStorage.setItem("tv-theme", stored);
    expect(readTheme()).toBe(want);
  });
  it.each([
    ["500", 500],
    ["99", 1000],
    ["abc", 1000],
    ["1.5", 1000],
  ])("tv-log-buffer %s reads %i", (stored, want) => {
    localStorage.setItem("tv-log-buffer", stored);
    expect(readLogBuffer()).toBe(want);
  });
});

describe("project selection", () => {
  const p = (id: string, name: string): Project => ({ id, name, path: "/" + name });
  beforeEach(() => localStorage.clear());

  it("sorts by name only when asked", () => {
    const list = [p("1", "zeta"), p("2", "Alpha"), p("3", "beta")];
    expect(sortProjects(list, "insertion").map((x) => x.name)).toEqual(["zeta", "Alpha", "beta"]);
    expect(sortProjects(list, "name").map((x) => x.name)).toEqual(["Alpha", "beta", "zeta"]);
  });

  it("a remembered project that is gone selects the first", () => {
    localStorage.setItem("tv-last-project", "gone");
    restoreSelection();
    projects.value = [p("a", "one"), p("b", "two")];
    expect(selectedProject.value?.id).toBe("a");
    selectProject("b");
    expect(selectedProject.value?.id).toBe("b");
    expect(localStorage.getItem("tv-last-project")).toBe("b");
    projects.value = [p("a", "one")];
    expect(selectedProject.value?.id).toBe("a");
  });
});
