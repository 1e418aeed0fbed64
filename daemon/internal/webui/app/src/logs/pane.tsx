import { effect, signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { type Connection, openStream } from "../connection";
import { navigate, route } from "../route";
import { LogLevelSelect, logBuffer } from "../settings/page";
import { loadConfig, offlineReason } from "../state";
import { put, readLogPaneHeight } from "../storage";
import { Separator } from "../ui/separator";
import {
  append,
  attrText,
  cells,
  copyLabel,
  copyLine,
  emptyBuffer,
  formatTime,
  type LogBuffer,
  type LogRecord,
  noSelection,
  overflowNote,
  parseRecord,
  type Pick,
  select,
  selectedIn,
  type Selection,
  stateText,
  trim,
} from "./model";
import "./logs.css";

export const minPaneHeight = 120;
const windowMargin = 160;
const maxPaneHeight = () => window.innerHeight - windowMargin;

// The pane is a toggle of its own, on the home and the settings layout
// alike; the "#!/logs" route is home with the pane open.
export const logsOpen = signal(false);

// followLogsRoute opens the pane when the route becomes "#!/logs" and closes
// it when the route goes from there back to home; it returns the teardown.
export function followLogsRoute(): () => void {
  let last = "";
  return effect(() => {
    const name = route.value.name;
    if (name === "logs") logsOpen.value = true;
    else if (name === "home" && last === "logs") logsOpen.value = false;
    last = name;
  });
}

// toggleLogs keeps the address of the home layout in step with the pane, so
// a reload shows it again; on the settings layout the route stays.
export function toggleLogs(): void {
  const open = !logsOpen.peek();
  logsOpen.value = open;
  const name = route.peek().name;
  if (open && name === "home") navigate({ name: "logs" });
  else if (!open && name === "logs") navigate({ name: "home" });
}

// Records arriving in a burst are added together; the batch is bounded by
// the buffer size so a hidden tab cannot pile them up.
const batchMs = 50;
const levelChanged = "log level changed";

function useLogStream(size: number): { buf: LogBuffer; conn: Connection } {
  const [buf, setBuf] = useState<LogBuffer>(emptyBuffer);
  const [conn, setConn] = useState<Connection>("connecting");
  const sizeRef = useRef(size);
  sizeRef.current = size;
  useEffect(() => {
    let pending: LogRecord[] = [];
    let lost = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      timer = null;
      const recs = pending;
      const dropped = lost;
      pending = [];
      lost = false;
      setBuf((b) => append(dropped ? { ...b, overflowed: true } : b, recs, sizeRef.current));
    };
    const stop = openStream("/api/logs", ["log", "heartbeat"], {
      onState: setConn,
      onEvent: (type, data) => {
        if (type !== "log") return;
        const r = parseRecord(data);
        if (!r) return;
        // Another client changed the level: the select follows.
        if (r.msg === levelChanged) void loadConfig();
        pending.push(r);
        if (pending.length > sizeRef.current) {
          pending = pending.slice(pending.length - sizeRef.current);
          lost = true;
        }
        timer ??= setTimeout(flush, batchMs);
      },
    });
    return () => {
      stop();
      if (timer !== null) clearTimeout(timer);
    };
  }, []);
  // A smaller buffer applies at once.
  useEffect(() => setBuf((b) => trim(b, size)), [size]);
  return { buf, conn };
}

async function copyToClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Pages without the clipboard API (or its permission) copy through a
    // hidden text area.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
}

function Details(props: { record: LogRecord | undefined }) {
  const r = props.record;
  return (
    <aside class="log-details" aria-label="Log entry details">
      {!r ? (
        <p class="muted">Select an entry to see its details.</p>
      ) : (
        <dl>
          <dt>time</dt>
          <dd>{r.time}</dd>
          <dt>level</dt>
          <dd>{r.level}</dd>
          <dt>message</dt>
          <dd>{r.msg}</dd>
          {Object.entries(r.attrs ?? {}).map(([k, v]) => [
            <dt key={"k" + k}>{k}</dt>,
            <dd key={"v" + k}>
              <pre>{attrText(v)}</pre>
            </dd>,
          ])}
        </dl>
      )}
    </aside>
  );
}

const columns = ["Time", "Level", "Method", "Path", "Status", "Bytes", "Duration", "Message"];

function Row(props: { r: LogRecord; selected: boolean; onPick: (how: Pick) => void }) {
  const r = props.r;
  const c = cells(r);
  return (
    <tr
      class={`log-row level-${r.level}`}
      data-seq={r.seq}
      aria-selected={props.selected}
      onMouseDown={(e) => e.shiftKey && e.preventDefault()}
      onClick={(e) => props.onPick(e.ctrlKey || e.metaKey ? "toggle" : e.shiftKey ? "range" : "one")}
    >
      <td class="log-time">{formatTime(r.time)}</td>
      <td class="log-level">{r.level}</td>
      <td>{c.method}</td>
      <td class="log-path">{c.path}</td>
      <td class="num">{c.status}</td>
      <td class="num">{c.bytes}</td>
      <td class="num">{c.duration}</td>
      <td class="log-msg">{r.msg}</td>
    </tr>
  );
}

export function LogsPane() {
  const size = logBuffer.value;
  const { buf, conn } = useLogStream(size);
  const [sel, setSel] = useState<Selection>(noSelection);
  const [height, setHeight] = useState(readLogPaneHeight);
  const scroller = useRef<HTMLDivElement>(null);
  const records = buf.records;
  const chosen = selectedIn(records, sel);
  const order = () => records.map((r) => r.seq);

  // With nothing selected the newest record stays in view.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && chosen.length === 0) el.scrollTop = el.scrollHeight;
  });

  const pick = (seq: number, how: Pick) => setSel((s) => select(s, seq, how, order()));
  const step = (d: number) => {
    if (records.length === 0) return;
    const at = records.findIndex((r) => r.seq === sel.focused);
    const next = at < 0 ? (d > 0 ? 0 : records.length - 1) : Math.max(0, Math.min(records.length - 1, at + d));
    const seq = records[next].seq;
    setSel(select(sel, seq, "one", order()));
    scroller.current?.querySelector(`tr[data-seq="${seq}"]`)?.scrollIntoView({ block: "nearest" });
  };

  const shown = Math.max(minPaneHeight, Math.min(maxPaneHeight(), height));
  const off = offlineReason.value;
  return (
    <>
      <Separator
        label="Resize logs pane"
        height={shown}
        min={minPaneHeight}
        max={maxPaneHeight}
        onHeight={setHeight}
        onCommit={(h) => put("tv-logpane-height", String(h))}
      />
      <section class="logs-pane" aria-label="Logs" style={{ height: `${shown}px` }}>
        <header class="logs-head">
          <h2>Logs</h2>
          <span class={`logs-state logs-${conn}`}>{stateText(conn)}</span>
          <span class="spacer" />
          <button
            type="button"
            title="Copy selected log entries to the clipboard (all when none are selected)"
            disabled={records.length === 0}
            onClick={() => void copyToClipboard((chosen.length > 0 ? chosen : records).map(copyLine).join("\n"))}
          >
            {copyLabel(chosen.length)}
          </button>
          <LogLevelSelect label="Level" disabled={!!off} />
          <button type="button" aria-label="Close logs pane" onClick={toggleLogs}>
            Close
          </button>
        </header>
        <div class="logs-body">
          <div
            class="logs-table"
            ref={scroller}
            tabIndex={0}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                step(e.key === "ArrowDown" ? 1 : -1);
              } else if (e.key === "Escape" && sel.seqs.size > 0) {
                e.preventDefault();
                setSel(noSelection);
              }
            }}
          >
            {records.length === 0 && !buf.overflowed ? (
              <p class="muted logs-empty">
                Waiting for log activity… API request logs are emitted at the debug level — lower the level above to see them.
              </p>
            ) : (
              <table>
                <thead>
                  <tr>
                    {columns.map((c) => (
                      <th key={c} scope="col">
                        {c}
                      </th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {buf.overflowed && (
                    <tr class="log-note">
                      <td colSpan={columns.length}>{overflowNote(size)}</td>
                    </tr>
                  )}
                  {records.map((r) => (
                    <Row key={r.seq} r={r} selected={sel.seqs.has(r.seq)} onPick={(how) => pick(r.seq, how)} />
                  ))}
                </tbody>
              </table>
            )}
          </div>
          <Details record={records.find((r) => r.seq === sel.focused)} />
        </div>
      </section>
    </>
  );
}

// LogsDock is the bottom of the page: the pane while it is open, and the bar
// with its toggle.
export function LogsDock() {
  const open = logsOpen.value;
  return (
    <>
      {open && <LogsPane />}
      <footer class="dock">
        <button type="button" class="dock-toggle" aria-pressed={open} title="Toggle logs" onClick={toggleLogs}>
          Logs
        </button>
      </footer>
    </>
  );
}
