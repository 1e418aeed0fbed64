import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ChevronDown, ChevronRight } from "lucide-preact";
import { fuzzyRank } from "../fuzzy";
import { FolderPicker } from "../picker";
import { RadioPills } from "../ui/pills";
import {
  addLabel, checklistChoices, checklistEntries, clearErrorsAt, defaultOf, deepEqual, disabledBy, drawnPointers, drawsAsPills,
  groupSummary, inherited, initialValues, isChanged, isObj, kindOf, notAdded, optionalWithoutDefault,
  parseChip, placeErrors, pointer, propsOf, rowText, submitValue, titleOf, withoutProps, type Obj, type Prop, type Schema,
} from "./model";

export interface FormError {
  error?: string;
  fields?: Record<string, string>;
}

interface Ctx {
  errors: Record<string, string>;
  chipErrors: Record<string, string>;
  chipText: Record<string, string>;
  open: Set<string>;
  disabled: boolean;
  title?: string;
  edited: (ptr: string) => void;
  setChip: (ptr: string, text: string, error?: string) => void;
  toggle: (ptr: string) => void;
  browse: (start: string, done: (p: string) => void) => void;
}

const str = (v: unknown) => (v === undefined || v === null ? "" : String(v));

function Shell(props: { p: Prop; ptr: string; ctx: Ctx; value: unknown; children: ComponentChildren; label?: boolean; id?: string }) {
  const { p, ptr, ctx } = props;
  const s = p.schema;
  const inh = s["x-inherited"];
  const src = s["x-source"];
  const caption = inh?.source ? `From ${inh.source}` : src && deepEqual(props.value, defaultOf(p)) ? `From ${src}` : "";
  const label = titleOf(p) + (p.required ? " *" : "");
  return (
    <div class="field" data-ptr={ptr}>
      {props.label === false ? null : props.id ? <label for={props.id}>{label}</label> : <span class="label">{label}</span>}
      {props.children}
      {s.description && <p class="hint">{s.description}</p>}
      {caption && <p class="hint caption">{caption}</p>}
      {ctx.errors[ptr] && (
        <p class="error" role="alert">
          {ctx.errors[ptr]}
        </p>
      )}
    </div>
  );
}

let idSeq = 0;
const fid = () => "sf" + ++idSeq;

function Suggest(props: { id: string; value: string; examples: string[]; onChange: (v: string) => void; disabled: boolean; title?: string }) {
  const [open, setOpen] = useState(false);
  const [at, setAt] = useState(0);
  const list = fuzzyRank(props.value, props.examples, (x) => x);
  const pick = (v: string) => {
    props.onChange(v);
    setOpen(false);
  };
  return (
    <span class="suggest">
      <input
        id={props.id}
        role="combobox"
        aria-expanded={open}
        aria-autocomplete="list"
        value={props.value}
        disabled={props.disabled}
        title={props.title}
        onInput={(e) => {
          props.onChange((e.target as HTMLInputElement).value);
          setOpen(true);
          setAt(0);
        }}
        onBlur={() => setOpen(false)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") {
            e.preventDefault();
            if (!open) setOpen(true), setAt(0);
            else setAt(Math.min(at + 1, list.length - 1));
          } else if (e.key === "ArrowUp" && open) {
            e.preventDefault();
            setAt(Math.max(at - 1, 0));
          } else if (e.key === "Enter" && open && list[at] !== undefined) {
            e.preventDefault();
            pick(list[at]);
          } else if (e.key === "Escape" && open) {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
          }
        }}
      />
      {open && list.length > 0 && (
        <ul class="suggestions" role="listbox">
          {list.map((x, i) => (
            <li key={x} role="option" aria-selected={i === at} onMouseDown={(e) => (e.preventDefault(), pick(x))}>
              {x}
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}

function Scalar(props: { p: Prop; ptr: string; value: unknown; onChange: (v: unknown) => void; ctx: Ctx; disabled: boolean }) {
  const { p, value, onChange, ctx } = props;
  const s = p.schema;
  const id = useState(fid)[0];
  const dis = props.disabled;
  if (s.type === "boolean")
    return (
      <Shell {...props} label={false}>
        <label class="check">
          <input type="checkbox" checked={value === true} disabled={dis || s.readOnly === true} title={ctx.title}
            onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
          {titleOf(p) + (p.required ? " *" : "")}
        </label>
      </Shell>
    );
  if (Array.isArray(s.enum)) {
    const opts = s.enum.map((v, i) => ({ value: str(v), label: s.enumNames?.[i] ?? str(v) }));
    const pick = (v: string) => onChange(s.enum!.find((e) => str(e) === v) ?? v);
    if (drawsAsPills(p))
      return (
        <Shell {...props}>
          <RadioPills label={titleOf(p)} value={str(value)} options={opts} onChange={pick} disabled={dis} title={ctx.title} />
        </Shell>
      );
    return (
      <Shell {...props} id={id}>
        <select id={id} value={str(value)} disabled={dis} title={ctx.title} onChange={(e) => pick((e.target as HTMLSelectElement).value)}>
          {optionalWithoutDefault(p) && <option value="">Default</option>}
          {opts.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </Shell>
    );
  }
  const text = (e: Event) => onChange((e.target as HTMLInputElement).value);
  let input;
  if (s.format === "textarea") input = <textarea id={id} rows={4} value={str(value)} disabled={dis} title={ctx.title} onInput={text} />;
  else if (Array.isArray(s.examples))
    input = <Suggest id={id} value={str(value)} examples={s.examples.map(str)} onChange={onChange} disabled={dis} title={ctx.title} />;
  else
    input = (
      <input id={id} type={(s.type === "number" || s.type === "integer" ? "number" : "text") as "text"} step={s.type === "number" ? "any" : undefined}
        value={str(value)} disabled={dis || s.readOnly === true} title={ctx.title} onInput={text} />
    );
  return (
    <Shell {...props} id={id}>
      {input}
    </Shell>
  );
}

function Checklist(props: { p: Prop; ptr: string; value: unknown; onChange: (v: unknown) => void; ctx: Ctx; disabled: boolean }) {
  const { p, onChange, ctx } = props;
  const [more, setMore] = useState(false);
  const sel = Array.isArray(props.value) ? props.value.map(str) : [];
  const src = p.schema["x-inherited"]?.source ?? "";
  const long = checklistChoices(p.schema).length > 6;
  const { shown, hidden } = checklistEntries(p.schema, sel, more);
  return (
    <Shell {...props}>
      <div class="checklist">
        {shown.map((c) => {
          const locked = c.locked;
          return (
            <label class="check" key={c.value} title={locked ? `From ${src}; change it there` : ctx.title}>
              <input type="checkbox" checked={locked || sel.includes(c.value)} disabled={props.disabled || locked}
                onChange={(e) => {
                  const on = (e.target as HTMLInputElement).checked;
                  onChange(on ? [...sel, c.value] : sel.filter((x) => x !== c.value));
                }} />
              {c.title}
              {c.description && <span class="hint"> {c.description}</span>}
            </label>
          );
        })}
        {long && (hidden > 0 || more) && (
          <button type="button" class="link" onClick={() => setMore(!more)}>
            {more ? "Fewer" : `${hidden} more`}
          </button>
        )}
      </div>
    </Shell>
  );
}

// Locked shows the inherited values before the user's own; they are set
// elsewhere and never submitted.
function Locked(props: { schema: Schema }) {
  const src = props.schema["x-inherited"]?.source ?? "";
  return (
    <>
      {inherited(props.schema).map((v, i) => (
        <span class="chip locked" key={i} title={`From ${src}; change it there`}>
          {rowText(v, props.schema.items)}
        </span>
      ))}
    </>
  );
}

function Chips(props: { p: Prop; ptr: string; value: unknown; onChange: (v: unknown) => void; ctx: Ctx; disabled: boolean }) {
  const { p, ptr, ctx } = props;
  const list = Array.isArray(props.value) ? props.value : [];
  const inh = inherited(p.schema);
  const text = ctx.chipText[ptr] ?? "";
  const add = () => {
    const r = parseChip(text, p.schema.items, [...inh, ...list]);
    if (!r) return;
    if ("error" in r) return ctx.setChip(ptr, text, r.error);
    props.onChange([...list, r.value]);
    ctx.setChip(ptr, "");
  };
  return (
    <Shell {...props}>
      <div class="chips">
        <Locked schema={p.schema} />
        {list.map((v, i) => (
          <span class="chip" key={i + str(v)}>
            {str(v)}
            <button type="button" class="icon" aria-label={`Delete ${str(v)}`} disabled={props.disabled}
              onClick={() => props.onChange(list.filter((_, j) => j !== i))}>
              ×
            </button>
          </span>
        ))}
        <input placeholder="Add…" aria-label={`Add to ${titleOf(p)}`} value={text} disabled={props.disabled} title={ctx.title}
          onInput={(e) => ctx.setChip(ptr, (e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              add();
            }
          }} />
      </div>
      {ctx.chipErrors[ptr] && <p class="error">{ctx.chipErrors[ptr]}</p>}
    </Shell>
  );
}

function Rows(props: { p: Prop; ptr: string; value: unknown; onChange: (v: unknown) => void; ctx: Ctx; disabled: boolean }) {
  const { p, ptr, ctx } = props;
  const item = p.schema.items!;
  const cols = propsOf(item);
  const rows = (Array.isArray(props.value) ? props.value : []).map((r) => (isObj(r) ? r : {}));
  const set = (i: number, key: string, v: unknown) => {
    ctx.edited(pointer(pointer(ptr, i), key));
    props.onChange(rows.map((r, j) => (j === i ? { ...r, [key]: v } : r)));
  };
  return (
    <Shell {...props}>
      {inherited(p.schema).length > 0 && (
        <div class="chips">
          <Locked schema={p.schema} />
        </div>
      )}
      <div class="rows">
        {rows.map((r, i) => (
          <div class="rows-row" key={i}>
            {cols.map((c) => {
              const cp = pointer(pointer(ptr, i), c.key);
              const t = c.schema.title ?? c.key;
              const err = ctx.errors[cp];
              let cell;
              if (c.schema.type === "boolean")
                cell = (
                  <label class="check">
                    <input type="checkbox" checked={r[c.key] === true} disabled={props.disabled} onChange={(e) => set(i, c.key, (e.target as HTMLInputElement).checked)} />
                    {t}
                  </label>
                );
              else
                cell = (
                  <input type={(c.schema.type === "number" || c.schema.type === "integer" ? "number" : "text") as "text"} placeholder={t} aria-label={t}
                    value={str(r[c.key])} disabled={props.disabled} onInput={(e) => set(i, c.key, (e.target as HTMLInputElement).value)} />
                );
              return (
                <span class="cell" data-ptr={cp} key={c.key}>
                  {cell}
                  {c.schema.format === "directory" && (
                    <button type="button" disabled={props.disabled} onClick={() => ctx.browse(str(r[c.key]), (path) => set(i, c.key, path))}>
                      Browse
                    </button>
                  )}
                  {err && <span class="error" role="alert">{err}</span>}
                </span>
              );
            })}
            <button type="button" class="icon" aria-label="Delete row" disabled={props.disabled} onClick={() => props.onChange(rows.filter((_, j) => j !== i))}>
              ×
            </button>
          </div>
        ))}
        <button type="button" disabled={props.disabled} onClick={() => props.onChange([...rows, initialValues(item)])}>
          {addLabel(item)}
        </button>
      </div>
    </Shell>
  );
}

function Group(props: { p: Prop; ptr: string; value: unknown; onChange: (v: unknown) => void; ctx: Ctx; disabled: boolean }) {
  const { p, ptr, ctx } = props;
  const v = isObj(props.value) ? props.value : {};
  const props_ = propsOf(p.schema);
  if (props_.length === 0)
    return (
      <div class="group" data-ptr={ptr}>
        <strong>{titleOf(p)}</strong>
        {p.schema.description && <p class="hint">{p.schema.description}</p>}
      </div>
    );
  const open = ctx.open.has(ptr);
  return (
    <div class="group" data-ptr={ptr}>
      <button type="button" class="group-head" aria-expanded={open} onClick={() => ctx.toggle(ptr)}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <strong>{titleOf(p)}</strong>
        <span class="muted summary">{groupSummary(p.schema, v)}</span>
      </button>
      {p.schema.description && <p class="hint">{p.schema.description}</p>}
      {ctx.errors[ptr] && <p class="error" role="alert">{ctx.errors[ptr]}</p>}
      {open && (
        <div class="group-body">
          <Fields schema={p.schema} value={v} ptr={ptr} ctx={ctx} disabled={props.disabled} onChange={props.onChange} resets />
        </div>
      )}
    </div>
  );
}

function Fields(props: { schema: Schema; value: Obj; ptr: string; ctx: Ctx; disabled: boolean; onChange: (v: Obj) => void; resets?: boolean }) {
  const { value, ctx } = props;
  return (
    <>
      {propsOf(props.schema).map((p) => {
        const ptr = pointer(props.ptr, p.key);
        const dis = props.disabled || disabledBy(p.schema, value);
        const set = (v: unknown) => {
          ctx.edited(ptr);
          props.onChange({ ...value, [p.key]: v });
        };
        const a = { p, ptr, value: value[p.key], onChange: set, ctx, disabled: dis };
        const kind = kindOf(p.schema);
        const field =
          kind === "group" ? <Group {...a} /> : kind === "checklist" ? <Checklist {...a} /> : kind === "chips" ? <Chips {...a} /> : kind === "rows" ? <Rows {...a} /> : <Scalar {...a} />;
        return (
          <div class="schema-prop" key={p.key}>
            {field}
            {props.resets && isChanged(p, value[p.key]) && (
              <button type="button" class="link reset" title="Changed from the default. Reset it." disabled={dis} onClick={() => set(defaultOf(p))}>
                Reset
              </button>
            )}
          </div>
        );
      })}
    </>
  );
}

function groupPointers(s: Schema, base = ""): string[] {
  return propsOf(s).flatMap((p) => (kindOf(p.schema) === "group" ? [pointer(base, p.key), ...groupPointers(p.schema, pointer(base, p.key))] : []));
}

// SchemaForm draws a JSON Schema as a form and submits the configuration
// it describes; onSubmit answers null on success or the daemon's error.
export function SchemaForm(props: {
  schema: Schema;
  initial?: unknown;
  submitLabel: string;
  submitMnemonic?: string;
  onSubmit: (value: Obj) => Promise<FormError | null>;
  onCancel?: () => void;
  onChange?: (value: Obj) => void;
  // patch lays values from outside (a draft) over the form, once per seq.
  patch?: { seq: number; values: Obj };
  groupsOpen?: boolean;
  disabled?: boolean;
  disabledTitle?: string;
  // hidden names top-level properties that are neither drawn nor submitted
  // for now; they keep their values for when they show again.
  hidden?: string[];
}) {
  const [value, setValue] = useState<Obj>(() => initialValues(props.schema, props.initial));
  const hiddenKey = (props.hidden ?? []).join("\n");
  const shown = useMemo(() => withoutProps(props.schema, props.hidden ?? []), [props.schema, hiddenKey]);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [formError, setFormError] = useState("");
  const [chipText, setChipText] = useState<Record<string, string>>({});
  const [chipErrors, setChipErrors] = useState<Record<string, string>>({});
  const [open, setOpen] = useState<Set<string>>(() => new Set(props.groupsOpen ? groupPointers(props.schema) : []));
  const [busy, setBusy] = useState(false);
  const [picker, setPicker] = useState<{ start: string; done: (p: string) => void } | null>(null);
  const root = useRef<HTMLFormElement>(null);
  useEffect(() => {
    if (props.patch) setValue((v) => ({ ...v, ...props.patch!.values }));
  }, [props.patch?.seq]);

  // The focus moves once the errors asked for are drawn, not on a timer
  // that may come first.
  const [focusAsked, setFocusAsked] = useState(0);
  useLayoutEffect(() => {
    if (!focusAsked) return;
    const el = root.current?.querySelector<HTMLElement>("[data-ptr] > .error, [data-ptr] > [role='alert']")?.closest<HTMLElement>("[data-ptr]");
    el?.querySelector<HTMLElement>("input, select, textarea, button")?.focus();
  }, [focusAsked]);
  const focusFirstError = () => setFocusAsked((n) => n + 1);
  const openFor = (ptrs: string[]) =>
    setOpen((o) => {
      const n = new Set(o);
      for (const g of groupPointers(props.schema)) if (ptrs.some((p) => p === g || p.startsWith(g + "/"))) n.add(g);
      return n;
    });

  const ctx: Ctx = {
    errors,
    chipErrors,
    chipText,
    open,
    disabled: !!props.disabled,
    title: props.disabled ? props.disabledTitle : undefined,
    edited: (ptr) => setErrors((e) => clearErrorsAt(e, ptr)),
    setChip: (ptr, text, error) => {
      setChipText((t) => ({ ...t, [ptr]: text }));
      setChipErrors((e) => ({ ...e, [ptr]: error ?? "" }));
    },
    toggle: (ptr) =>
      setOpen((o) => {
        const n = new Set(o);
        if (!n.delete(ptr)) n.add(ptr);
        return n;
      }),
    browse: (start, done) => setPicker({ start, done }),
  };

  // commitChips adds what chip inputs still hold; refusals stop the submit.
  const commitChips = (v: Obj): { value: Obj; refused: Record<string, string> } => {
    const refused: Record<string, string> = {};
    const next = structuredClone(v);
    const texts: Record<string, string> = { ...chipText };
    const cErr: Record<string, string> = { ...chipErrors };
    const walk = (s: Schema, obj: Obj, base: string) => {
      for (const p of propsOf(s)) {
        const ptr = pointer(base, p.key);
        const k = kindOf(p.schema);
        if (k === "group") walk(p.schema, (obj[p.key] = isObj(obj[p.key]) ? obj[p.key] : {}) as Obj, ptr);
        if (k !== "chips" || !(texts[ptr] ?? "").trim()) continue;
        const list = Array.isArray(obj[p.key]) ? (obj[p.key] as unknown[]) : [];
        const r = parseChip(texts[ptr], p.schema.items, [...inherited(p.schema), ...list]);
        if (r && "error" in r) {
          cErr[ptr] = r.error;
          refused[ptr] = notAdded;
        } else if (r) {
          obj[p.key] = [...list, r.value];
          texts[ptr] = "";
        }
      }
    };
    walk(shown, next, "");
    setChipText(texts);
    setChipErrors(cErr);
    return { value: next, refused };
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || props.disabled) return;
    const { value: v, refused } = commitChips(value);
    setValue(v);
    if (Object.keys(refused).length) {
      setErrors(refused);
      openFor(Object.keys(refused));
      focusFirstError();
      return;
    }
    setBusy(true);
    setFormError("");
    const answer = await props.onSubmit(submitValue(shown, v));
    setBusy(false);
    if (!answer) return;
    const placed = placeErrors(answer, drawnPointers(shown, v));
    setErrors(placed.fields);
    setFormError(placed.form);
    openFor(Object.keys(placed.fields));
    focusFirstError();
  };

  return (
    <form class="schema-form" ref={root} onSubmit={submit} noValidate>
      <Fields schema={shown} value={value} ptr="" ctx={ctx}
        disabled={!!props.disabled || busy}
        onChange={(v) => {
          setValue(v);
          props.onChange?.(v);
        }}
      />
      {formError && (
        <p class="error" role="alert">
          {formError}
        </p>
      )}
      <div class="row end">
        {props.onCancel && (
          <button type="button" data-mnemonic="c" onClick={props.onCancel} disabled={busy}>
            Cancel
          </button>
        )}
        <button type="submit" class="primary" data-mnemonic={props.submitMnemonic} disabled={busy || props.disabled} title={props.disabled ? props.disabledTitle : undefined}>
          {props.submitLabel}
        </button>
      </div>
      {picker && (
        <FolderPicker
          start={picker.start}
          onCancel={() => setPicker(null)}
          onSelect={(p) => {
            picker.done(p);
            setPicker(null);
          }}
        />
      )}
    </form>
  );
}

