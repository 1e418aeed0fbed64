// The logs pane's data: records of the daemon's log stream, the browser-side
// buffer that keeps the newest of them, selection and the text forms.
import { parseObject } from "../json";

export interface LogRecord {
  seq: number;
  time: string;
  level: string;
  msg: string;
  attrs?: Record<string, unknown>;
}

// parseRecord reads one "log" event; anything that is not a record is null.
export function parseRecord(data: string): LogRecord | null {
  const r = parseObject(data);
  if (!r || typeof r.seq !== "number") return null;
  const attrs = r.attrs && typeof r.attrs === "object" && !Array.isArray(r.attrs) ? (r.attrs as Record<string, unknown>) : undefined;
  return { seq: r.seq, time: String(r.time ?? ""), level: String(r.level ?? ""), msg: String(r.msg ?? ""), attrs };
}

export interface LogBuffer {
  records: LogRecord[];
  // Set once a record had to be dropped to stay within the size.
  overflowed: boolean;
}

export const emptyBuffer: LogBuffer = { records: [], overflowed: false };

// append adds records at the end and drops the oldest beyond size.
export function append(buf: LogBuffer, recs: LogRecord[], size: number): LogBuffer {
  return trim({ records: [...buf.records, ...recs], overflowed: buf.overflowed }, size);
}

export function trim(buf: LogBuffer, size: number): LogBuffer {
  if (buf.records.length <= size) return buf;
  return { records: buf.records.slice(buf.records.length - size), overflowed: true };
}

export function overflowNote(size: number): string {
  return `Earlier entries were dropped — showing the most recent ${size}.`;
}

// formatDuration shows a duration given in nanoseconds in readable units.
export function formatDuration(ns: number): string {
  if (ns < 1000) return `${ns}ns`;
  if (ns < 1e6) return `${(ns / 1e3).toFixed(1)}µs`;
  if (ns < 1e9) return `${(ns / 1e6).toFixed(1)}ms`;
  return `${(ns / 1e9).toFixed(2)}s`;
}

const two = (n: number) => String(n).padStart(2, "0");

// formatTime shows the local time of day with milliseconds; text that is no
// time is shown as it came.
export function formatTime(time: string): string {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return time;
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

const hasAttrs = (r: LogRecord) => !!r.attrs && Object.keys(r.attrs).length > 0;

// copyLine is one record as copied to the clipboard.
export function copyLine(r: LogRecord): string {
  const line = `${r.time} ${r.level.toUpperCase()} ${r.msg}`;
  return hasAttrs(r) ? `${line} ${JSON.stringify(r.attrs)}` : line;
}

// The table's cells taken from a record's attributes.
export interface Cells {
  method: string;
  path: string;
  status: string;
  bytes: string;
  duration: string;
}

export function cells(r: LogRecord): Cells {
  const a = r.attrs ?? {};
  const str = (k: string) => (typeof a[k] === "string" ? (a[k] as string) : "");
  const num = (k: string) => (typeof a[k] === "number" && Number.isFinite(a[k]) ? (a[k] as number) : null);
  const status = num("status");
  const bytes = num("bytes");
  const duration = num("duration");
  return {
    method: str("method"),
    path: str("path"),
    status: status === null ? "" : String(status),
    bytes: bytes === null ? "" : String(bytes),
    duration: duration === null ? "" : formatDuration(duration),
  };
}

// attrText shows one attribute value in the details: objects as indented JSON.
export function attrText(v: unknown): string {
  if (typeof v === "string") return v;
  if (v !== null && typeof v === "object") return JSON.stringify(v, null, 2);
  return String(v);
}

export interface Selection {
  seqs: ReadonlySet<number>;
  focused: number | null;
}

export const noSelection: Selection = { seqs: new Set(), focused: null };

export type Pick = "one" | "toggle" | "range";

// select applies a click on the record seq: "one" selects only it, "toggle"
// flips it, "range" selects the records from the focused one to it (in the
// order given), keeping the focus where the range started.
export function select(sel: Selection, seq: number, how: Pick, order: number[]): Selection {
  if (how === "toggle") {
    const seqs = new Set(sel.seqs);
    if (!seqs.delete(seq)) seqs.add(seq);
    return { seqs, focused: seq };
  }
  if (how === "range" && sel.focused !== null) {
    const a = order.indexOf(sel.focused);
    const b = order.indexOf(seq);
    if (a >= 0 && b >= 0) return { seqs: new Set(order.slice(Math.min(a, b), Math.max(a, b) + 1)), focused: sel.focused };
  }
  return { seqs: new Set([seq]), focused: seq };
}

// selectedIn lists the selected records still in the buffer, oldest first.
export function selectedIn(records: LogRecord[], sel: Selection): LogRecord[] {
  return records.filter((r) => sel.seqs.has(r.seq));
}

export function copyLabel(selected: number): string {
  return selected > 0 ? `Copy ${selected} selected` : "Copy all";
}

export function stateText(c: "connecting" | "connected" | "offline"): string {
  return c === "connected" ? "live" : c === "offline" ? "daemon offline" : "connecting…";
}
