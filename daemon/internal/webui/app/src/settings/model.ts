// The settings object as the page edits it, with the page's own defaults
// (they also drive the Reset buttons).

export interface Choice {
  value: string;
  useLastUsed: boolean;
  lastUsed?: string;
}
export interface OpenWithEntry {
  id: string;
  label: string;
  command: string;
  inTerminal: boolean;
  fixed: boolean;
}
export interface AlertRule {
  notify: boolean;
  sound: boolean;
}
export interface Settings {
  projects: { rememberLastSelected: boolean; sidebarSort: string; confirmRemove: boolean };
  workstreams: {
    defaultProvider: Choice;
    defaultStrategy: Choice;
    nameTemplate: string;
    location: string;
    confirmRemove: boolean;
  };
  sessions: { defaultAgent: Choice; previewLines: number };
  providers: { refreshIntervalSec: number };
  notifications: {
    style: string;
    sound: string;
    waiting: AlertRule;
    finished: AlertRule;
    quietSeconds: number;
  };
  openWith: { entries: OpenWithEntry[] };
  terminal: { emulator: string; command: string };
  [section: string]: unknown;
}
export type Section = "projects" | "workstreams" | "sessions" | "providers" | "notifications" | "openWith" | "terminal";

export function defaults(): Settings {
  return {
    projects: { rememberLastSelected: true, sidebarSort: "insertion", confirmRemove: true },
    workstreams: {
      defaultProvider: { value: "", useLastUsed: false },
      defaultStrategy: { value: "", useLastUsed: false },
      nameTemplate: "",
      location: "",
      confirmRemove: true,
    },
    sessions: { defaultAgent: { value: "claude", useLastUsed: false }, previewLines: 20 },
    providers: { refreshIntervalSec: 0.5 },
    notifications: {
      style: "native",
      sound: "default",
      waiting: { notify: true, sound: true },
      finished: { notify: true, sound: true },
      quietSeconds: 15,
    },
    openWith: { entries: [{ id: "terminal", label: "Terminal", command: "", inTerminal: true, fixed: true }] },
    terminal: { emulator: "auto", command: "" },
  };
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const kind = (v: unknown) => (Array.isArray(v) ? "array" : v === null ? "null" : typeof v);

// mergeOver lays the given value over the default key by key: a key whose
// type differs keeps the default; keys the default lacks pass through.
function mergeOver(def: unknown, got: unknown): unknown {
  if (kind(def) !== kind(got)) return def;
  if (!isObj(def) || !isObj(got)) return got;
  const out: Obj = { ...got };
  for (const k of Object.keys(def)) out[k] = k in got ? mergeOver(def[k], got[k]) : def[k];
  return out;
}

export function effective(c: Choice): string {
  return c.useLastUsed && c.lastUsed !== undefined ? c.lastUsed : c.value;
}

// normalise makes any answer of the daemon into a settings object the page
// can draw.
export function normalise(raw: unknown): Settings {
  const def = defaults();
  const s = mergeOver(def, isObj(raw) ? raw : {}) as Settings;
  if (s.projects.sidebarSort !== "insertion" && s.projects.sidebarSort !== "name") s.projects.sidebarSort = "insertion";
  if (!["native", "in-app", "both", "none"].includes(s.notifications.style)) s.notifications.style = "native";
  const raw_entries = (s.openWith as Obj).entries;
  if (Array.isArray(raw_entries)) {
    s.openWith.entries = raw_entries
      .filter((e): e is Obj => isObj(e) && typeof e.label === "string" && typeof e.command === "string")
      .map((e) => ({
        id: typeof e.id === "string" ? e.id : "",
        label: e.label as string,
        command: e.command as string,
        inTerminal: e.inTerminal === true,
        fixed: e.fixed === true,
      }));
  }
  return s;
}
