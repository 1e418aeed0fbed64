import { computed, signal } from "@preact/signals";
import { connection } from "./connection";
import { request } from "./api";
import { put, readLastProject } from "./storage";
import { settingsStore } from "./settings/store";

export interface Session {
  id: string;
  title?: string;
  state?: string;
  [k: string]: unknown;
}
export interface Workstream {
  id: string;
  name: string;
  sessions?: Session[];
  [k: string]: unknown;
}
export interface Project {
  id: string;
  name: string;
  path: string;
  gitBacked?: boolean;
  effectiveState?: string;
  workstreams?: Workstream[];
  [k: string]: unknown;
}
export interface Version {
  channel?: string;
  current?: string;
  latest?: string;
  updateAvailable?: boolean;
}

// The project list of the latest "state" event; null before the first.
export const projects = signal<Project[] | null>(null);
export const version = signal<Version | null>(null);
export const config = signal<{ logLevel?: string } | null>(null);

export const offlineReason = computed(() => {
  switch (connection.value) {
    case "connecting":
      return "Connecting to the daemon…";
    case "offline":
      return "The daemon is offline — Tessavine cannot act until it reconnects.";
    default:
      return "";
  }
});

export function sortProjects(list: Project[], sort: string): Project[] {
  if (sort !== "name") return list;
  return [...list].sort((a, b) => a.name.localeCompare(b.name));
}

export const shownProjects = computed(() =>
  sortProjects(projects.value ?? [], settingsStore.settings.value.projects.sidebarSort),
);

const remembered = signal<string | null>(null);

// The selected project: the remembered one while it exists, else the first shown.
export const selectedProject = computed(() => {
  const list = shownProjects.value;
  return list.find((p) => p.id === remembered.value) ?? list[0] ?? null;
});

export function selectProject(id: string): void {
  remembered.value = id;
  if (settingsStore.settings.value.projects.rememberLastSelected) put("tv-last-project", id);
}

// restoreSelection reads the stored project back once the settings are in.
export function restoreSelection(): void {
  if (settingsStore.settings.value.projects.rememberLastSelected && remembered.value === null)
    remembered.value = readLastProject();
}

export function applyState(data: string): void {
  try {
    const s = JSON.parse(data) as { projects?: unknown };
    if (Array.isArray(s.projects)) projects.value = s.projects as Project[];
  } catch {
    // a malformed event changes nothing
  }
}

export async function loadConfig(): Promise<void> {
  const a = await request<{ logLevel?: string }>("GET", "/api/config");
  if (a.ok && a.data && typeof a.data === "object") config.value = a.data;
}

// loadVersion fetches the version record; an abort or failure keeps the old one.
export async function loadVersion(signal: AbortSignal): Promise<void> {
  const a = await request<Version>("GET", "/api/version", { signal });
  if (a.ok && !signal.aborted && a.data && typeof a.data === "object") version.value = a.data;
}
