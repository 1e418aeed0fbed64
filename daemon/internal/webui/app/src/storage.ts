// The few preferences the app keeps in the browser. A stored value that is
// not valid reads as its default.

export type Theme = "light" | "dark" | "system";

function get(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function put(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // storage refused (private mode, quota): the preference lasts this page only
  }
}

export function readTheme(): Theme {
  const t = get("tv-theme");
  return t === "light" || t === "dark" ? t : "system";
}

function readWhole(key: string, min: number, def: number): number {
  const raw = get(key);
  if (raw === null || !/^\d+$/.test(raw.trim())) return def;
  const n = Number(raw);
  return n >= min ? n : def;
}

export const readLogBuffer = () => readWhole("tv-log-buffer", 100, 1000);
export const readLogPaneHeight = () => readWhole("tv-logpane-height", 120, 260);
export const readLastProject = () => get("tv-last-project");
