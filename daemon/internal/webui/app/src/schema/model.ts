// The meaning of a JSON Schema form: property kinds, initial values, group
// summaries, the value submitted, and where the daemon's field errors go.

export interface Schema {
  type?: string;
  properties?: Record<string, Schema>;
  required?: string[];
  items?: Schema;
  oneOf?: { const?: unknown; title?: string; description?: string }[];
  enum?: unknown[];
  enumNames?: string[];
  default?: unknown;
  title?: string;
  description?: string;
  readOnly?: boolean;
  format?: string;
  examples?: unknown[];
  uniqueItems?: boolean;
  "x-source"?: string;
  "x-inherited"?: { values?: unknown[]; source?: string };
  "x-disabled-when"?: Record<string, unknown>;
}

export type Kind = "group" | "checklist" | "rows" | "chips" | "scalar";
export type Obj = Record<string, unknown>;

export interface Prop {
  key: string;
  schema: Schema;
  required: boolean;
}

export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export function kindOf(s: Schema): Kind {
  if (s.type === "object" && isObj(s.properties)) return "group";
  if (s.type === "array") {
    const it = s.items;
    if (it && (Array.isArray(it.oneOf) || Array.isArray(it.enum))) return "checklist";
    if (it && it.type === "object" && isObj(it.properties)) return "rows";
    return "chips";
  }
  return "scalar";
}

export function propsOf(s: Schema): Prop[] {
  const req = new Set(Array.isArray(s.required) ? s.required : []);
  return Object.entries(s.properties ?? {}).map(([key, schema]) => ({ key, schema: schema ?? {}, required: req.has(key) }));
}

// withoutProps is the schema less the named top-level properties.
export function withoutProps(s: Schema, keys: readonly string[]): Schema {
  if (keys.length === 0 || !s.properties) return s;
  const properties = Object.fromEntries(Object.entries(s.properties).filter(([k]) => !keys.includes(k)));
  return { ...s, properties, required: s.required?.filter((k) => !keys.includes(k)) };
}

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((x, i) => deepEqual(x, b[i]));
  }
  if (isObj(a) && isObj(b)) {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    for (const k of keys) if (!deepEqual(a[k], b[k])) return false;
    return true;
  }
  return false;
}

export const titleOf = (p: Prop) => p.schema.title ?? p.key;

export function inherited(s: Schema): unknown[] {
  const v = s["x-inherited"]?.values;
  return Array.isArray(v) ? v : [];
}

// rowText names an inherited row as one locked entry: its text fields in
// order, and the title of each boolean field that is on.
export function rowText(v: unknown, item: Schema | undefined): string {
  if (!isObj(v)) return String(v ?? "");
  const parts: string[] = [];
  for (const c of propsOf(item ?? {})) {
    const x = v[c.key];
    if (c.schema.type === "boolean") {
      if (x === true) parts.push(c.schema.title ?? c.key);
    } else if (x !== undefined && x !== null && x !== "") parts.push(String(x));
  }
  return parts.join(" · ");
}

export function initialValue(p: Prop, given: unknown): unknown {
  const s = p.schema;
  switch (kindOf(s)) {
    case "group":
      return initialValues(s, given);
    case "scalar": {
      const okEnum = !Array.isArray(s.enum) || s.enum.some((e) => deepEqual(e, given));
      if (given !== undefined && !(s.readOnly && s.type === "boolean") && okEnum) return given;
      if (s.default !== undefined) return s.default;
      if (s.type === "boolean") return false;
      if (p.required && Array.isArray(s.enum) && s.enum.length > 0) return s.enum[0];
      return "";
    }
    default: {
      const list = Array.isArray(given) ? given : Array.isArray(s.default) ? s.default : [];
      const inh = inherited(s);
      return list.filter((v) => !inh.some((i) => deepEqual(i, v)));
    }
  }
}

export function initialValues(s: Schema, given?: unknown): Obj {
  const src = isObj(given) ? given : {};
  const out: Obj = {};
  for (const p of propsOf(s)) out[p.key] = initialValue(p, src[p.key]);
  return out;
}

export const defaultOf = (p: Prop) => initialValue(p, undefined);

export interface Choice {
  value: string;
  title: string;
  description?: string;
}

export function checklistChoices(s: Schema): Choice[] {
  const it = s.items ?? {};
  if (Array.isArray(it.oneOf))
    return it.oneOf
      .filter((o) => typeof o?.const === "string")
      .map((o) => ({ value: o.const as string, title: o.title ?? (o.const as string), description: o.description }));
  return (it.enum ?? []).map((v, i) => ({ value: String(v), title: it.enumNames?.[i] ?? String(v) }));
}

export interface ChecklistEntry extends Choice {
  locked: boolean; // inherited: set elsewhere, drawn checked and disabled
}

// checklistEntries lists what a checklist draws: the inherited values first,
// locked, in their own order; then the choices on offer in schema order;
// then selected values the schema no longer offers. A list of more than six
// choices shows, unless more is asked for, only the locked, default and
// selected entries; hidden counts the others.
export function checklistEntries(s: Schema, selected: string[], more: boolean): { shown: ChecklistEntry[]; hidden: number } {
  const choices = checklistChoices(s);
  const inh = inherited(s).map((v) => String(v));
  const defs = Array.isArray(s.default) ? s.default.map((v) => String(v)) : [];
  const offered = (v: string) => choices.find((c) => c.value === v);
  const locked: ChecklistEntry[] = inh
    .filter((v, i) => inh.indexOf(v) === i)
    .map((v) => ({ ...(offered(v) ?? { value: v, title: v }), locked: true }));
  const own: ChecklistEntry[] = choices.filter((c) => !inh.includes(c.value)).map((c) => ({ ...c, locked: false }));
  const stale: ChecklistEntry[] = selected
    .filter((v, i) => selected.indexOf(v) === i && !offered(v) && !inh.includes(v))
    .map((v) => ({ value: v, title: v, description: "Not offered any more", locked: false }));
  const all = [...locked, ...own, ...stale];
  const shown = choices.length > 6 && !more ? all.filter((c) => c.locked || defs.includes(c.value) || selected.includes(c.value)) : all;
  return { shown, hidden: all.length - shown.length };
}

// Enums of up to five values draw as pills, unless leaving the field
// empty must stay possible (optional, no default).
export const optionalWithoutDefault = (p: Prop) => !p.required && p.schema.default === undefined;
export const drawsAsPills = (p: Prop) => Array.isArray(p.schema.enum) && p.schema.enum.length <= 5 && !optionalWithoutDefault(p);

function fmt(v: unknown): string {
  return typeof v === "string" ? v : JSON.stringify(v);
}

function changeText(p: Prop, v: unknown): string | null {
  const d = defaultOf(p);
  if (deepEqual(v, d)) return null;
  const t = titleOf(p);
  switch (kindOf(p.schema)) {
    case "group": {
      const inner = groupChanges(p.schema, v);
      return inner.length ? `${t}: ${inner.join(", ")}` : null;
    }
    case "checklist": {
      const a = Array.isArray(v) ? v : [];
      const b = Array.isArray(d) ? d : [];
      const add = a.filter((x) => !b.some((y) => deepEqual(x, y))).map((x) => "+" + fmt(x));
      const del = b.filter((x) => !a.some((y) => deepEqual(x, y))).map((x) => "−" + fmt(x));
      return [t, ...add, ...del].join(" ");
    }
    case "chips":
    case "rows": {
      const a = Array.isArray(v) ? v : [];
      const b = Array.isArray(d) ? d : [];
      const add = a.filter((x) => !b.some((y) => deepEqual(x, y))).length;
      const del = b.filter((x) => !a.some((y) => deepEqual(x, y))).length;
      if (!add && !del) return `${t} changed`;
      return [t, add ? `+${add}` : "", del ? `−${del}` : ""].filter(Boolean).join(" ");
    }
    default:
      if (v === true) return t;
      if (v === false) return `${t} off`;
      return `${t}: ${fmt(v)}`;
  }
}

function groupChanges(s: Schema, value: unknown): string[] {
  const v = isObj(value) ? value : {};
  return propsOf(s)
    .map((p) => changeText(p, v[p.key]))
    .filter((x): x is string => x !== null);
}

export function groupSummary(s: Schema, value: unknown): string {
  const c = groupChanges(s, value);
  return c.length ? c.join(" · ") : "Defaults";
}

export const isChanged = (p: Prop, v: unknown) => !deepEqual(v, defaultOf(p));

const blank = (v: unknown) => v === undefined || v === null || (typeof v === "string" && v.trim() === "");
const numeric = (s: Schema) => s.type === "number" || s.type === "integer";

function submitScalar(p: Prop, v: unknown): { keep: boolean; value?: unknown } {
  const s = p.schema;
  if (s.type === "boolean") return { keep: true, value: v === true };
  if (blank(v)) return p.required ? { keep: true, value: "" } : { keep: false };
  if (numeric(s)) {
    const n = typeof v === "number" ? v : Number(String(v).trim());
    return { keep: true, value: Number.isFinite(n) ? n : v };
  }
  return { keep: true, value: v };
}

// submitValue turns the form's values into the configuration sent.
export function submitValue(s: Schema, value: unknown): Obj {
  const v = isObj(value) ? value : {};
  const out: Obj = {};
  for (const p of propsOf(s)) {
    const x = v[p.key];
    switch (kindOf(p.schema)) {
      case "group":
        out[p.key] = submitValue(p.schema, x);
        break;
      case "rows": {
        const item = p.schema.items!;
        const props = propsOf(item);
        const must = props.filter((q) => q.required);
        const checked = must.length ? must : props;
        const filled = (row: Obj) =>
          checked.some((q) => (q.schema.type === "boolean" ? q.required || row[q.key] === true : !blank(row[q.key])));
        out[p.key] = (Array.isArray(x) ? x : []).filter((r): r is Obj => isObj(r) && filled(r)).map((r) => submitValue(item, r));
        break;
      }
      case "chips": {
        const list = Array.isArray(x) ? x : [];
        out[p.key] = numeric(p.schema.items ?? {}) ? list.map((c) => Number(c)) : list;
        break;
      }
      case "checklist":
        out[p.key] = Array.isArray(x) ? x : [];
        break;
      default: {
        const r = submitScalar(p, x);
        if (r.keep) out[p.key] = r.value;
      }
    }
  }
  return out;
}

// A chip's typed text: the value to add, or why it is refused.
export function parseChip(text: string, items: Schema | undefined, present: unknown[]): { value: unknown } | { error: string } | null {
  const t = text.trim();
  if (!t) return null;
  let value: unknown = t;
  if (items?.type === "integer") {
    if (!/^-?\d+$/.test(t)) return { error: "Enter a whole number." };
    value = Number(t);
  } else if (items?.type === "number") {
    const n = Number(t);
    if (!Number.isFinite(n)) return { error: "Enter a number." };
    value = n;
  }
  if (present.some((p) => deepEqual(p, value) || String(p) === t)) return { error: `${t} is already listed.` };
  return { value };
}

export const notAdded = "not added: correct what is typed and press Enter, or clear it";

export function pointer(parent: string, key: string | number): string {
  return parent + "/" + String(key).replace(/~/g, "~0").replace(/\//g, "~1");
}

// drawnPointers lists every field the form draws, groups and row cells included.
export function drawnPointers(s: Schema, value: unknown, base = ""): string[] {
  const v = isObj(value) ? value : {};
  const out: string[] = [];
  for (const p of propsOf(s)) {
    const ptr = pointer(base, p.key);
    out.push(ptr);
    const k = kindOf(p.schema);
    if (k === "group") out.push(...drawnPointers(p.schema, v[p.key], ptr));
    else if (k === "rows") {
      const rows = Array.isArray(v[p.key]) ? (v[p.key] as unknown[]) : [];
      rows.forEach((_, i) => propsOf(p.schema.items!).forEach((q) => out.push(pointer(pointer(ptr, i), q.key))));
    }
  }
  return out;
}

const within = (ptr: string, of: string) => ptr === of || ptr.startsWith(of + "/");

// placeErrors gives each message to the deepest drawn field that holds its
// pointer; the rest become the form's message.
export function placeErrors(
  answer: { error?: string; fields?: Record<string, string> },
  drawn: string[],
): { fields: Record<string, string>; form: string } {
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  const entries = Object.entries(answer.fields ?? {});
  for (const [ptr, msg] of entries) {
    const at = drawn.filter((d) => within(ptr, d)).sort((a, b) => b.length - a.length)[0];
    if (at === undefined) rest.push(String(msg));
    else fields[at] = fields[at] ? `${fields[at]}; ${msg}` : String(msg);
  }
  let form = "";
  if (entries.length === 0) form = answer.error ?? "";
  else if (rest.length) {
    const j = rest.join("; ");
    form = j.charAt(0).toUpperCase() + j.slice(1);
  }
  return { fields, form };
}

// clearErrorsAt drops the errors at, under and above an edited pointer.
export function clearErrorsAt(errors: Record<string, string>, edited: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [ptr, msg] of Object.entries(errors)) if (!within(ptr, edited) && !within(edited, ptr)) out[ptr] = msg;
  return out;
}

export function disabledBy(s: Schema, siblings: Obj): boolean {
  const when = s["x-disabled-when"];
  if (!isObj(when) || Object.keys(when).length === 0) return false;
  return Object.entries(when).every(([k, v]) => deepEqual(siblings[k], v));
}

// addLabel: "Add " and the item title, its first letter lowered when it
// reads like a word ("Mount" → "mount", but "URL" stays).
export function addLabel(items: Schema | undefined): string {
  const t = items?.title;
  if (!t) return "Add item";
  return "Add " + (/^[A-Z][a-z]/.test(t) ? t.charAt(0).toLowerCase() + t.slice(1) : t);
}
