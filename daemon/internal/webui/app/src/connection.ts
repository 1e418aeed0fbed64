import { signal } from "@preact/signals";

export type Connection = "connecting" | "connected" | "offline";

export const connection = signal<Connection>("connecting");

// The status dot's tooltip and the top bar's text for a connection state.
export function connectionTitle(c: Connection): string {
  switch (c) {
    case "connected":
      return "Daemon connected";
    case "offline":
      return "Daemon unreachable";
    default:
      return "Connecting to daemon";
  }
}

export function connectionText(c: Connection, version: string | null): string {
  switch (c) {
    case "connected":
      return "daemon " + (version ?? "…");
    case "offline":
      return "daemon offline";
    default:
      return "connecting…";
  }
}

export const initialDelayMs = 1000;
export const maxDelayMs = 30000;

// nextDelay doubles the retry delay up to the cap.
export function nextDelay(delay: number): number {
  return Math.min(delay * 2, maxDelayMs);
}

export interface StreamHandlers {
  onState(c: Connection): void;
  onEvent?(type: string, data: string): void;
  // The state stream counts as connected only once its first event is in.
  connectedOnEvent?: boolean;
}

type SourceFactory = (url: string) => EventSource;

// openStream keeps an event stream open: on a failure it reports "offline"
// and, once the browser has given up on the stream, reopens it after a delay
// that starts at one second and doubles up to thirty. The returned function
// closes the stream and cancels a pending reopen.
export function openStream(
  url: string,
  types: string[],
  h: StreamHandlers,
  make: SourceFactory = (u) => new EventSource(u),
  // Wrapped: browsers refuse setTimeout called as a method of another object.
  timers: { set: typeof setTimeout; clear: typeof clearTimeout } = {
    set: ((fn: () => void, ms: number) => setTimeout(fn, ms)) as typeof setTimeout,
    clear: (id) => clearTimeout(id),
  },
): () => void {
  let delay = initialDelayMs;
  let source: EventSource | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;

  const connect = () => {
    timer = null;
    if (stopped) return;
    const s = make(url);
    source = s;
    s.onopen = () => {
      delay = initialDelayMs;
      if (!h.connectedOnEvent) h.onState("connected");
    };
    s.onerror = () => {
      h.onState("offline");
      if (s.readyState === 2 /* CLOSED */) {
        s.close();
        source = null;
        timer = timers.set(connect, delay);
        delay = nextDelay(delay);
      }
    };
    for (const t of types) {
      s.addEventListener(t, (ev) => {
        h.onState("connected");
        h.onEvent?.(t, (ev as MessageEvent).data);
      });
    }
  };
  connect();
  return () => {
    stopped = true;
    if (timer !== null) timers.clear(timer);
    source?.close();
    source = null;
  };
}
