import { signal } from "@preact/signals";
import { Bell, X } from "lucide-preact";

export interface Toast {
  id: number;
  title: string;
  body?: string;
  kind?: string;
  onActivate?: () => void;
}

export const toastLifeMs = 6000;
const maxToasts = 3;

export const toasts = signal<Toast[]>([]);
const held = new Set<number>();
const timers = new Map<number, ReturnType<typeof setTimeout>>();
let nextId = 1;
let stackHeld = false;

function arm(id: number) {
  clearTimeout(timers.get(id));
  timers.set(id, setTimeout(() => dismiss(id), toastLifeMs));
}

export function dismiss(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  held.delete(id);
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

// showToast adds a toast; beyond three the oldest ones not held go first,
// never the newest.
export function showToast(t: Omit<Toast, "id">): number {
  const id = nextId++;
  let list = [...toasts.value, { ...t, id }];
  while (list.length > maxToasts) {
    const drop = list.slice(0, -1).find((x) => !held.has(x.id) && !stackHeld);
    if (!drop) break;
    clearTimeout(timers.get(drop.id));
    timers.delete(drop.id);
    list = list.filter((x) => x !== drop);
  }
  toasts.value = list;
  if (!stackHeld) arm(id);
  return id;
}

function hold(ids: number[], on: boolean) {
  for (const id of ids) {
    if (on) {
      clearTimeout(timers.get(id));
      timers.delete(id);
    } else if (!stackHeld && !held.has(id)) arm(id);
  }
}

export function Toasts() {
  const list = toasts.value;
  return (
    <section
      class="toasts"
      aria-label="Notifications"
      onMouseEnter={() => {
        stackHeld = true;
        hold(toasts.value.map((t) => t.id), true);
      }}
      onMouseLeave={() => {
        stackHeld = false;
        hold(toasts.value.map((t) => t.id), false);
      }}
    >
      {[...list].reverse().map((t) => (
        <div
          class="toast"
          key={t.id}
          onFocusIn={() => {
            held.add(t.id);
            hold([t.id], true);
          }}
          onFocusOut={() => {
            held.delete(t.id);
            hold([t.id], false);
          }}
        >
          <button
            type="button"
            class="toast-main"
            onClick={() => {
              dismiss(t.id);
              t.onActivate?.();
            }}
          >
            <Bell size={16} aria-hidden="true" />
            <span>
              <strong>{t.title}</strong>
              {t.body && <span class="toast-body">{t.body}</span>}
            </span>
          </button>
          <button type="button" class="icon" aria-label="Dismiss notification" onClick={() => dismiss(t.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </section>
  );
}
