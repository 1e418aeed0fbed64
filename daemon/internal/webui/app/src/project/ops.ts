import { signal } from "@preact/signals";
import { request, seg } from "../api";

// Paths of the project view's routes.
export const projectPath = (p: string) => `/api/projects/${seg(p)}`;
export const wsPath = (p: string, w: string) => `${projectPath(p)}/workstreams/${seg(w)}`;
export const sessionPath = (p: string, w: string, s: string) => `${wsPath(p, w)}/sessions/${seg(s)}`;

export interface ProviderCaps {
  sessionStartStop?: boolean;
  oneOffPrompt?: boolean;
}

// Provider capabilities are read once per page.
export const providerCaps = signal<Record<string, ProviderCaps>>({});
// Whether any session provider is available to start a session; null until
// the providers are known.
export const sessionsAvailable = signal<boolean | null>(null);
let capsLoading = false;

export function loadProviderCaps(): void {
  if (capsLoading) return;
  capsLoading = true;
  void request<unknown>("GET", "/api/providers").then((a) => {
    if (!a.ok) {
      capsLoading = false;
      return;
    }
    const list = Array.isArray(a.data) ? a.data : ((a.data as { providers?: unknown })?.providers ?? []);
    const out: Record<string, ProviderCaps> = {};
    let available = false;
    if (Array.isArray(list))
      for (const p of list)
        if (p && typeof p === "object" && typeof (p as { id?: unknown }).id === "string") {
          out[(p as { id: string }).id] = ((p as { capabilities?: ProviderCaps }).capabilities ?? {}) as ProviderCaps;
          if ((p as { status?: { state?: unknown } }).status?.state === "available") available = true;
        }
    providerCaps.value = out;
    sessionsAvailable.value = available;
  });
}

// Items created by the view are focused by ID, or by the placeholder ID
// they replaced, for a while after the request answers.
export const focusWindowMs = 10000;
export const pendingFocus = signal<{ id: string; until: number } | null>(null);

export function focusLater(id: string | undefined): void {
  if (id) pendingFocus.value = { id, until: Date.now() + focusWindowMs };
}

// tryPendingFocus runs after each redraw of the view.
export function tryPendingFocus(root: HTMLElement | null): void {
  const p = pendingFocus.value;
  if (!p || !root) return;
  if (Date.now() > p.until) {
    pendingFocus.value = null;
    return;
  }
  const items = [...root.querySelectorAll<HTMLElement>("[data-id]")];
  const el = items.find((x) => x.dataset.id === p.id) ?? items.find((x) => x.dataset.placeholderId === p.id);
  if (!el) return;
  if (document.activeElement !== el) el.focus();
  // A placeholder keeps the wait alive for the real item.
  if (!/^(creating|starting)-/.test(el.dataset.id ?? "")) pendingFocus.value = null;
}

const isMac = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.userAgent);

// Keys of a focused list item beside the arrows: the actions menu and delete.
export const menuKey = (e: KeyboardEvent) => e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
export const deleteKey = (e: KeyboardEvent) => e.key === "Delete" || (isMac && e.metaKey && e.key === "Backspace");

// openMenu opens an item's actions menu through its own button.
export function openMenu(item: HTMLElement, label: string): void {
  item.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]:not([disabled])`)?.click();
}

// focusOnMount is a ref for inputs that take the focus when they appear (the
// autofocus attribute works only once per page). Being one function, it runs
// on mount only, not on each redraw.
export const focusOnMount = (el: HTMLElement | null) => el?.focus();

// itemOf is the list item that holds an element (its row or card).
export const itemOf = (el: EventTarget | null) => (el as HTMLElement | null)?.closest<HTMLElement>("[data-nav]") ?? null;
