import { signal } from "@preact/signals";
import { put, readTheme, type Theme } from "./storage";

export const theme = signal<Theme>(readTheme());
// The theme actually shown, with "system" resolved.
export const resolvedTheme = signal<"light" | "dark">("dark");

function systemLight(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: light)").matches;
}

export function applyTheme(): void {
  const light = theme.value === "light" || (theme.value === "system" && systemLight());
  resolvedTheme.value = light ? "light" : "dark";
  if (light) document.documentElement.setAttribute("data-theme", "light");
  else document.documentElement.removeAttribute("data-theme");
}

export function setTheme(t: Theme): void {
  theme.value = t;
  put("tv-theme", t);
  applyTheme();
}

// followTheme tracks the system preference and other tabs' choices.
export function followTheme(): () => void {
  applyTheme();
  const mq = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: light)") : null;
  const onSystem = () => applyTheme();
  const onStorage = (e: StorageEvent) => {
    if (e.key !== null && e.key !== "tv-theme") return;
    theme.value = readTheme();
    applyTheme();
  };
  mq?.addEventListener("change", onSystem);
  addEventListener("storage", onStorage);
  return () => {
    mq?.removeEventListener("change", onSystem);
    removeEventListener("storage", onStorage);
  };
}
