// The project view's logic apart from drawing: labels, dots, the seen map,
// the order and folding of session rows, and the texts of its dialogs.

export interface SessionCaps {
  live?: boolean;
  takeOver?: boolean;
  opensIn?: string;
  stopWarning?: string;
  takeOverWarning?: string;
  note?: string;
}
export interface Detail {
  label: string;
  value: string;
}
export interface Session {
  id: string;
  title?: string;
  agent?: string;
  provider?: string;
  state?: string;
  endedAt?: string;
  ended?: boolean;
  preview?: string;
  error?: string;
  placeholder?: boolean;
  placeholderId?: string;
  restartable?: boolean;
  outdatedSettings?: string[];
  capabilities?: SessionCaps;
  details?: Detail[];
}
export interface OpenMode {
  id: string;
  label: string;
  default?: boolean;
  opensInBrowser?: boolean;
}
export interface Action {
  id: string;
  label: string;
  description?: string;
}
export interface Workstream {
  id: string;
  name: string;
  provider?: string;
  providerLabel?: string;
  strategyId?: string;
  strategy?: string;
  branch?: string;
  workingDir?: string;
  inProjectFolder?: boolean;
  runtimeState?: string;
  effectiveState?: string;
  statusMessage?: string;
  openModes?: OpenMode[];
  actions?: Action[];
  sessions?: Session[];
  placeholderId?: string;
  createFailed?: boolean;
  folderMissing?: boolean;
}

const labels: Record<string, string> = {
  idle: "Idle",
  running: "Running",
  waiting: "Waiting for input",
  starting: "Starting",
  unknown: "Unknown",
  stopped: "Stopped",
  done: "Done",
  error: "Error",
  stopping: "Stopping",
  creating: "Creating",
  ended: "Ended",
};

export function stateLabel(state: string): string {
  return labels[state] ?? state;
}

export type Dot = "filled" | "pulse" | "ring-pulse" | "hollow" | "error" | "dashed";

export function dotOf(state: string): Dot {
  switch (state) {
    case "idle":
    case "done":
      return "filled";
    case "waiting":
      return "ring-pulse";
    case "running":
    case "stopping":
    case "starting":
    case "creating":
      return "pulse";
    case "stopped":
    case "ended":
      return "hollow";
    case "error":
      return "error";
    default:
      return "dashed";
  }
}

export type Seen = Map<string, boolean>;

// nextSeen folds one project state into the seen map: busy sessions become
// unseen, known ones keep their flag, new ones start seen. Sessions that
// are gone drop out.
export function nextSeen(prev: Seen, sessions: Session[]): Seen {
  const out: Seen = new Map();
  for (const s of sessions) {
    if (s.state === "running" || s.state === "waiting") out.set(s.id, false);
    else out.set(s.id, prev.get(s.id) ?? true);
  }
  return out;
}

export function displayState(s: Session, seen: Seen): string {
  return shownState(s, seen.get(s.id) === false);
}

// shownState is the display state of a session whose seen flag is known.
export function shownState(s: Session, unseen: boolean): string {
  const st = s.state ?? "unknown";
  return st === "idle" && unseen ? "done" : st;
}

const summaryOrder = ["waiting", "done", "error", "running", "idle", "ended", "unknown"];

// summary counts a workstream's sessions by kind, in display order.
export function summary(sessions: Session[], seen: Seen): { kind: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const s of sessions) {
    let k = s.ended ? "ended" : displayState(s, seen);
    if (k === "starting") k = "running";
    else if (k === "stopped") k = "ended";
    else if (!summaryOrder.includes(k)) k = "unknown";
    counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  return summaryOrder.filter((k) => counts.has(k)).map((kind) => ({ kind, count: counts.get(kind)! }));
}

export function summaryText(parts: { kind: string; count: number }[]): string {
  return "Sessions: " + parts.map((p) => `${p.count} ${stateLabel(p.kind).toLowerCase()}`).join(", ");
}

// showsSummary tells whether a card shows its session summary rather than
// the workstream's own state.
export function showsSummary(w: Workstream): boolean {
  const rt = w.runtimeState ?? "unknown";
  const eff = w.effectiveState ?? "";
  if (eff === "creating" || eff === "stopping" || w.createFailed) return false;
  return rt === "running" || rt === "idle" || rt === "unknown";
}

// messageLine is how a card shows its workstream's status message: not at
// all, with a dismiss button, or (in error: why a create failed, say) kept
// until the workstream goes, since the daemon refuses to clear it.
export function messageLine(w: Workstream): "none" | "dismissable" | "kept" {
  if (!w.statusMessage) return "none";
  return w.runtimeState === "error" ? "kept" : "dismissable";
}

export const foldAfter = 3;

export interface SessionRows {
  live: Session[];
  ended: Session[]; // those shown
  endedCount: number;
  hidden: number;
}

function endTime(s: Session): number {
  const t = s.endedAt ? Date.parse(s.endedAt) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
}

// sessionRows orders a card's sessions: live ones in store order, then the
// ended ones newest first, folded after the first three unless unfolded;
// a kept ID (selected or focused) stays visible.
export function sessionRows(sessions: Session[], unfolded: boolean, keep: Set<string> = new Set()): SessionRows {
  const live = sessions.filter((s) => !s.ended);
  const ended = sessions
    .filter((s) => s.ended)
    .map((s, i) => ({ s, i }))
    .sort((a, b) => endTime(b.s) - endTime(a.s) || a.i - b.i)
    .map((x) => x.s);
  if (unfolded || ended.length <= foldAfter) return { live, ended, endedCount: ended.length, hidden: 0 };
  const shown = ended.filter((s, i) => i < foldAfter || keep.has(s.id));
  return { live, ended: shown, endedCount: ended.length, hidden: ended.length - shown.length };
}

export function foldLabel(hidden: number): string {
  return `${hidden} more ended ${hidden === 1 ? "session" : "sessions"}`;
}

// relativeTime says how long ago a moment was.
export function relativeTime(then: number, now: number): string {
  const min = Math.floor((now - then) / 60000);
  if (min < 1) return "just now";
  if (min < 60) return `${min} min ago`;
  const h = Math.floor(min / 60);
  if (h < 24) return `${h} h ago`;
  if (h < 48) return "yesterday";
  return `${Math.floor(h / 24)} days ago`;
}

export function endedLabel(s: Session, now: number): string {
  const base = s.state === "stopped" ? "Stopped" : "Ended";
  const t = s.endedAt ? Date.parse(s.endedAt) : NaN;
  return Number.isNaN(t) ? base : `${base} · ${relativeTime(t, now)}`;
}

export function previewTail(preview: string | undefined): string {
  if (!preview) return "";
  const lines = preview.replace(/\n+$/, "").split("\n");
  return lines[lines.length - 1];
}

export function previewLines(preview: string, n: number): string {
  const lines = preview.replace(/\n+$/, "").split("\n");
  return lines.slice(Math.max(0, lines.length - n)).join("\n");
}

function parentOf(p: string): string {
  const t = p.replace(/\/+$/, "");
  const i = t.lastIndexOf("/");
  return i <= 0 ? "/" : t.slice(0, i);
}

// dirLabel shortens a sibling of the project folder to "../name".
export function dirLabel(dir: string, projectPath: string): string {
  const d = dir.replace(/\/+$/, "");
  if (d !== "" && parentOf(d) === parentOf(projectPath)) return "../" + d.slice(d.lastIndexOf("/") + 1);
  return d;
}

export function holdsOwnFiles(w: Workstream): boolean {
  return (
    (w.strategyId === "worktree" || w.strategyId === "copy") &&
    !w.createFailed &&
    !w.folderMissing &&
    w.effectiveState !== "creating"
  );
}

export function deleteText(w: Workstream): string {
  if (!holdsOwnFiles(w)) return "This will delete the workstream from Tessavine. No files are affected.";
  const kind = w.strategyId === "worktree" ? "worktree folder" : "folder";
  const where = w.workingDir ? ` ${w.workingDir}` : "";
  const branch = w.branch ? ` (branch ${w.branch})` : "";
  return `Its ${kind}${where}${branch} goes too, with any uncommitted and untracked files in it, unless you keep the files.`;
}

// A card's error line: its text and, for a session's action, the session
// and the states it was in when asked and when answered. The error goes
// once its cause has: the session has settled in another state, or gone.
export interface CardError {
  text: string;
  session?: string;
  states?: string[];
}

// sessionErrorText names the session of a failed action by its title
// rather than its raw ID.
export function sessionErrorText(text: string, s: Session): string {
  const title = s.title?.trim() ? s.title : s.id;
  const id = `"${s.id}"`;
  const own = `session ${id}: `;
  const rest = (text.startsWith(own) ? text.slice(own.length) : text).split(id).join(`"${title}"`);
  return rest.includes(`"${title}"`) ? rest : `"${title}": ${rest}`;
}

// errorOutlived tells whether an error's session has moved on since. A
// stop or start under way is no new state of its own: a send refused as
// the stop began may be answered before the page has seen the stop.
export function errorOutlived(e: CardError, sessions: Session[]): boolean {
  if (!e.session) return false;
  const s = sessions.find((x) => x.id === e.session);
  if (!s) return true;
  const st = s.state ?? "unknown";
  return st !== "stopping" && st !== "starting" && !(e.states ?? []).includes(st);
}

export interface BusySession {
  id: string;
  title?: string;
  state?: string;
}

export function busyTitle(name: string, n: number): string {
  return `"${name}" has ${n === 1 ? "a session" : `${n} sessions`} still busy`;
}

export function busyText(n: number): string {
  return `Deleting the workstream will stop ${n === 1 ? "this session" : "these sessions"} and lose any work that is not saved:`;
}

export function busyLine(s: BusySession): string {
  return `${s.title || s.id} (${stateLabel(s.state ?? "unknown")})`;
}

export function expandTemplate(template: string, project: string): string {
  return template.trim() === "" ? "" : template.split("{project}").join(project);
}

// unusedBy names the fields of a create form with a filesystem strategy
// that the chosen strategy has no use for: a copy takes no branch, and the
// project folder itself neither a branch nor a destination.
export function unusedBy(schema: { properties?: Record<string, unknown> }, strategy: unknown): string[] {
  if (!schema.properties?.strategy) return [];
  if (strategy === "copy") return ["branch", "baseRef"];
  if (strategy === "in-place") return ["branch", "baseRef", "path"];
  return [];
}

// draftConfig is the configuration a draft request carries: the values the
// user chose, without what an earlier draft filled in (so the next draft
// derives those again from the name) or what the form does not show.
export function draftConfig(config: Record<string, unknown>, fromDraft: ReadonlySet<string>, unused: readonly string[]): Record<string, unknown> {
  return Object.fromEntries(Object.entries(config).filter(([k]) => !fromDraft.has(k) && !unused.includes(k)));
}

// firstChoice picks the preferred ID when it is offered, else the first.
export function firstChoice(ids: string[], preferred: string): string {
  return ids.includes(preferred) ? preferred : (ids[0] ?? "");
}

export function isTerminal(state: string | undefined): boolean {
  return state === "stopped" || state === "done" || state === "error";
}

export const emptyBoxKeys: Record<string, string> = {
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Escape: "escape",
  Enter: "enter",
};
