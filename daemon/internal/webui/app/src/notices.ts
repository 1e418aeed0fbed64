// Notification events of the state stream become toasts; a toast that names
// a session leads to it.
import { parseObject } from "./json";
import { focusLater } from "./project/ops";
import { expandLater } from "./project/reveal";
import { navigate } from "./route";
import { type Project, projects, selectProject } from "./state";
import { playTone } from "./tones";
import { showToast } from "./ui/toasts";

export interface Target {
  projectId: string;
  workstreamId?: string;
  sessionId?: string;
}

export interface Notice {
  title: string;
  body?: string;
  kind?: string;
  sound?: string;
  target?: Target;
}

const text = (v: unknown) => (typeof v === "string" ? v : undefined);

// parseNotice reads a notification event; anything that is not an object is null.
export function parseNotice(data: string): Notice | null {
  const n = parseObject(data);
  if (!n) return null;
  const projectId = text(n.projectId);
  return {
    title: text(n.title) ?? "",
    body: text(n.body),
    kind: text(n.kind),
    sound: text(n.sound),
    target: projectId ? { projectId, workstreamId: text(n.workstreamId), sessionId: text(n.sessionId) } : undefined,
  };
}

export type Reveal = { kind: "none" } | { kind: "project" } | { kind: "workstream"; id: string } | { kind: "session"; id: string };

// revealOf says how far a target still exists in the project list: the
// session, else its workstream, else only the project, else nothing.
export function revealOf(list: Project[] | null, t: Target): Reveal {
  const p = list?.find((x) => x.id === t.projectId);
  if (!p) return { kind: "none" };
  const w = (p.workstreams ?? []).find((x) => x.id === t.workstreamId);
  if (!w) return { kind: "project" };
  if (t.sessionId && (w.sessions ?? []).some((s) => s.id === t.sessionId)) return { kind: "session", id: t.sessionId };
  return { kind: "workstream", id: w.id };
}

// openTarget goes home, selects the target's project and focuses the session
// (expanded for a waiting one) or what is left of its place.
export function openTarget(t: Target, kind: string | undefined): void {
  const r = revealOf(projects.value, t);
  if (r.kind === "none") return;
  navigate({ name: "home" });
  selectProject(t.projectId);
  if (r.kind === "project") return;
  focusLater(r.id);
  if (r.kind === "session" && kind === "waiting") expandLater(r.id);
}

export function showNotification(data: string): void {
  const n = parseNotice(data);
  if (!n) return;
  const t = n.target;
  showToast({ title: n.title, body: n.body, kind: n.kind, onActivate: t ? () => openTarget(t, n.kind) : undefined });
  playTone(n.sound);
}
