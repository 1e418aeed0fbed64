import { effect, signal } from "@preact/signals";
import { request, seg } from "../api";
import { connection } from "../connection";
import { projects, type Project } from "../state";
import { showToast } from "../ui/toasts";

// Paths of the project view's routes.
export const projectPath = (p: string) => `/api/projects/${seg(p)}`;
export const wsPath = (p: string, w: string) => `${projectPath(p)}/workstreams/${seg(w)}`;
export const sessionPath = (p: string, w: string, s: string) => `${wsPath(p, w)}/sessions/${seg(s)}`;

export interface ProviderCaps {
  sessionStartStop?: boolean;
  oneOffPrompt?: boolean;
}

// What the session providers say of themselves, from GET /api/providers.
export const providerCaps = signal<Record<string, ProviderCaps>>({});
// Whether any session provider is available to start a session; null until
// the providers are known.
export const sessionsAvailable = signal<boolean | null>(null);
// Why none is, one line per provider that says ("" when one is available).
export const sessionsUnavailableWhy = signal("");

export interface ProviderFacts {
  caps: Record<string, ProviderCaps>;
  available: boolean;
  why: string;
}

// providerFacts reads the providers' answer; null when it is not a list,
// which then changes nothing.
export function providerFacts(data: unknown): ProviderFacts | null {
  const list = Array.isArray(data) ? data : (data as { providers?: unknown } | null)?.providers;
  if (!Array.isArray(list)) return null;
  const caps: Record<string, ProviderCaps> = {};
  const why: string[] = [];
  let available = false;
  for (const p of list) {
    if (!p || typeof p !== "object" || typeof (p as { id?: unknown }).id !== "string") continue;
    const { id, label, capabilities, status } = p as { id: string; label?: unknown; capabilities?: ProviderCaps; status?: { state?: unknown; reason?: unknown } };
    caps[id] = capabilities ?? {};
    if (status?.state === "available") available = true;
    else if (typeof status?.reason === "string" && status.reason.trim() !== "") why.push(`${typeof label === "string" && label ? label : id}: ${status.reason.trim()}`);
  }
  return { caps, available, why: available ? "" : why.join("\n") };
}

let loading: Promise<void> | null = null;

// loadProviders reads the providers again; a call while one is on its way
// shares it. A failed answer keeps what the page knew.
export function loadProviders(): Promise<void> {
  loading ??= request<unknown>("GET", "/api/providers")
    .then((a) => {
      const facts = a.ok ? providerFacts(a.data) : null;
      if (!facts) return;
      providerCaps.value = facts.caps;
      sessionsAvailable.value = facts.available;
      sessionsUnavailableWhy.value = facts.why;
    })
    .finally(() => (loading = null));
  return loading;
}

// While no agent can start a session, the providers are asked this often;
// an agent put on the daemon's PATH is found within about this time.
export const providerPollMs = 5000;

// followProviders keeps the page's view of the providers current, so that
// agents put on or taken off the daemon's PATH show without a reload: it
// reads them now, when the page comes back into view or focus, after a
// reconnect, and every providerPollMs while none is available (and the
// page is shown and connected). It returns the teardown.
export function followProviders(): () => void {
  const shown = () => typeof document === "undefined" || document.visibilityState !== "hidden";
  const again = () => void (shown() && loadProviders());
  void loadProviders();
  addEventListener("focus", again);
  document.addEventListener("visibilitychange", again);
  let lost = false; // a daemon that comes back may have another PATH
  const stopReconnect = effect(() => {
    const now = connection.value;
    if (now === "offline") lost = true;
    else if (now === "connected" && lost) {
      lost = false;
      again();
    }
  });
  const timer = setInterval(() => {
    if (sessionsAvailable.peek() === false && connection.peek() === "connected") again();
  }, providerPollMs);
  return () => {
    removeEventListener("focus", again);
    document.removeEventListener("visibilitychange", again);
    stopReconnect();
    clearInterval(timer);
  };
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

// A failed answer is shown where the action was taken; a removal that the
// daemon made but could not save takes that place away with its item. For
// this long after such an answer, the item's going shows the text as a toast.
export const goneWaitMs = 5000;

// toastIfGone shows text as a toast titled title once gone holds for the
// project list, now or within goneWaitMs.
export function toastIfGone(gone: (list: Project[] | null) => boolean, title: string, text: string): void {
  let done = false;
  let stop = () => {};
  const finish = () => {
    done = true;
    clearTimeout(timer);
    stop();
  };
  const timer = setTimeout(finish, goneWaitMs);
  stop = projects.subscribe((list) => {
    if (done || !gone(list)) return;
    showToast({ title, body: text, kind: "error" });
    finish();
  });
  // The list may show it gone at once, before stop was known.
  if (done) stop();
}
