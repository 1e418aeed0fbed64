import { afterEach, describe, expect, it, vi } from "vitest";
import { openTarget, parseNotice, revealOf, showNotification } from "./notices";
import { pendingFocus } from "./project/ops";
import { expandRequest } from "./project/reveal";
import { route } from "./route";
import { type Project, projects, selectedProject } from "./state";
import { dismiss, toasts } from "./ui/toasts";

const list: Project[] = [
  { id: "p1", name: "one", path: "/one", workstreams: [{ id: "w1", name: "main", sessions: [{ id: "s1" }] }] },
  { id: "p2", name: "two", path: "/two", workstreams: [{ id: "w2", name: "main", sessions: [{ id: "s2" }] }] },
];

describe("revealOf", () => {
  it.each([
    ["the session while it exists", { projectId: "p2", workstreamId: "w2", sessionId: "s2" }, { kind: "session", id: "s2" }],
    ["the workstream when the session is gone", { projectId: "p2", workstreamId: "w2", sessionId: "gone" }, { kind: "workstream", id: "w2" }],
    ["the workstream of a notice without a session", { projectId: "p2", workstreamId: "w2" }, { kind: "workstream", id: "w2" }],
    ["a session is looked for in its own workstream", { projectId: "p2", workstreamId: "w2", sessionId: "s1" }, { kind: "workstream", id: "w2" }],
    ["the project when the workstream is gone", { projectId: "p2", workstreamId: "gone", sessionId: "s2" }, { kind: "project" }],
    ["nothing when the project is gone", { projectId: "gone", workstreamId: "w2", sessionId: "s2" }, { kind: "none" }],
  ])("%s", (_, target, want) => expect(revealOf(list, target)).toEqual(want));
});

describe("notification toasts", () => {
  afterEach(() => {
    toasts.value.forEach((t) => dismiss(t.id));
    projects.value = null;
    expandRequest.value = null;
    pendingFocus.value = null;
    location.hash = "";
    route.value = { name: "home" };
  });

  it("reads the target only when the notice names a project", () => {
    expect(parseNotice('{"title":"t","kind":"test"}')?.target).toBeUndefined();
    expect(parseNotice('{"title":"t","projectId":"p","workstreamId":"w","sessionId":"s"}')?.target).toEqual({
      projectId: "p",
      workstreamId: "w",
      sessionId: "s",
    });
    for (const bad of ["", "[]", "null", "7", "{"]) expect(parseNotice(bad), bad).toBeNull();
  });

  it("a waiting session's toast leads home to its project, focuses and expands it", () => {
    projects.value = list;
    route.value = { name: "settings" };
    showNotification(JSON.stringify({ kind: "waiting", title: "s2 is waiting for input", body: "two · main", sound: "none", projectId: "p2", workstreamId: "w2", sessionId: "s2" }));
    const t = toasts.value.at(-1)!;
    expect(t.title).toBe("s2 is waiting for input");
    t.onActivate!();
    expect(route.value).toEqual({ name: "home" });
    expect(selectedProject.value?.id).toBe("p2");
    expect(pendingFocus.value?.id).toBe("s2");
    expect(expandRequest.value).toBe("s2");
  });

  it("a finished session is focused but not expanded; a vanished project changes nothing", () => {
    projects.value = list;
    openTarget({ projectId: "p1", workstreamId: "w1", sessionId: "s1" }, "finished");
    expect(pendingFocus.value?.id).toBe("s1");
    expect(expandRequest.value).toBeNull();

    pendingFocus.value = null;
    route.value = { name: "settings" };
    const before = selectedProject.value;
    openTarget({ projectId: "gone", workstreamId: "w1", sessionId: "s1" }, "waiting");
    expect(route.value).toEqual({ name: "settings" });
    expect(selectedProject.value).toBe(before);
    expect(pendingFocus.value).toBeNull();
  });

  it("a notice without a project is a plain toast", () => {
    vi.useFakeTimers();
    try {
      showNotification(JSON.stringify({ kind: "test", title: "Tessavine test notification", sound: "none" }));
      expect(toasts.value.at(-1)?.onActivate).toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });
});
