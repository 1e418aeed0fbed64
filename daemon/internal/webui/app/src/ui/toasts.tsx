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
  // An empty stack has no area to leave, so nothing would release it.
  if (toasts.value.length === 0) stackHeld = false;
}

// showToast adds a toast. At most three show: beyond that the oldest ones
// not held go first, then the oldest held ones; never the newest.
export function showToast(t: Omit<Toast, "id">): number {
  const id = nextId++;
  let list = [...toasts.value, { ...t, id }];
  while (list.length > maxToasts) {
    const older = list.slice(0, -1);
    const drop = older.find((x) => !stackHeld && !held.has(x.id)) ?? older[0];
    clearTimeout(timers.get(drop.id));
    timers.delete(drop.id);
    held.delete(drop.id);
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
    } else if (!stackHeld && !held.has(id) && toasts.value.some((t) => t.id === id)) arm(id);
  }
}

// The stack is held while the pointer is over it; each release gives every
// toast its full time again.
export function holdStack(on: boolean): void {
  stackHeld = on;
  hold(toasts.value.map((t) => t.id), on);
}

// holdToast holds one toast while the focus is inside it.
export function holdToast(id: number, on: boolean): void {
  if (on) held.add(id);
  else held.delete(id);
  hold([id], on);
}

export function Toasts() {
  const list = toasts.value;
  return (
    <section class="toasts" aria-label="Notifications" onMouseEnter={() => holdStack(true)} onMouseLeave={() => holdStack(false)}>
      {[...list].reverse().map((t) => {
        const content = (
          <>
            <Bell size={16} aria-hidden="true" />
            <span>
              <strong>{t.title}</strong>
              {t.body && <span class="toast-body">{t.body}</span>}
            </span>
          </>
        );
        return (
          <div
            class="toast"
            key={t.id}
            data-kind={t.kind}
            onFocusIn={() => holdToast(t.id, true)}
            onFocusOut={(e) => {
              if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null)) holdToast(t.id, false);
            }}
          >
            {t.onActivate ? (
              <button
                type="button"
                class="toast-main"
                onClick={() => {
                  dismiss(t.id);
                  t.onActivate?.();
                }}
              >
                {content}
              </button>
            ) : (
              <div class="toast-main">{content}</div>
            )}
            <button type="button" class="icon" aria-label="Dismiss notification" onClick={() => dismiss(t.id)}>
              <X size={14} />
            </button>
          </div>
        );
      })}
    </section>
  );
}
