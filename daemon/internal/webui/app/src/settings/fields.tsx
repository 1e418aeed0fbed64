import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";

let ids = 0;
const useId = () => useState(() => "f" + ++ids)[0];

export function Hint(props: { children: ComponentChildren }) {
  return <p class="hint">{props.children}</p>;
}

export function FieldError(props: { text?: string }) {
  return props.text ? (
    <p class="error" role="alert">
      {props.text}
    </p>
  ) : null;
}

export function Check(props: {
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  title?: string;
  hint?: ComponentChildren;
}) {
  return (
    <div class="field">
      <label class="check" title={props.title}>
        <input
          type="checkbox"
          checked={props.checked}
          disabled={props.disabled}
          onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
        />
        {props.label}
      </label>
      {props.hint && <Hint>{props.hint}</Hint>}
    </div>
  );
}

export function SelectField(props: {
  label: string;
  value: string;
  options: { value: string; label: string }[];
  onChange: (v: string) => void;
  disabled?: boolean;
  title?: string;
  hint?: ComponentChildren;
  error?: string;
  badge?: string;
}) {
  const id = useId();
  const opts = props.options.some((o) => o.value === props.value)
    ? props.options
    : [{ value: props.value, label: props.value }, ...props.options];
  return (
    <div class="field">
      <label for={id}>
        {props.label}
        {props.badge && <span class="badge">{props.badge}</span>}
      </label>
      <select
        id={id}
        value={props.value}
        disabled={props.disabled}
        title={props.title}
        onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}
      >
        {opts.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {props.hint && <Hint>{props.hint}</Hint>}
      <FieldError text={props.error} />
    </div>
  );
}

export function TextField(props: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  onBlur?: () => void;
  placeholder?: string;
  disabled?: boolean;
  title?: string;
  hint?: ComponentChildren;
  error?: string;
}) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        value={props.value}
        placeholder={props.placeholder}
        disabled={props.disabled}
        title={props.title}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
        onBlur={props.onBlur}
      />
      {props.hint && <Hint>{props.hint}</Hint>}
      <FieldError text={props.error} />
    </div>
  );
}

const partialNumber = /^-?\d*\.?\d*$/;

// numberOnLeave turns the typed text into the value to keep: blank or not a
// number keeps the previous value, anything else is clamped to the bounds.
export function numberOnLeave(text: string, previous: number, min: number, max: number, whole = false): number {
  const t = text.trim();
  const n = Number(t);
  if (t === "" || t === "-" || t === "." || !Number.isFinite(n)) return previous;
  const v = Math.min(max, Math.max(min, whole ? Math.round(n) : n));
  return v;
}

// NumberField accepts only number-like text while typing and commits the
// clamped value when the field is left.
export function NumberField(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  whole?: boolean;
  onCommit: (v: number) => void;
  disabled?: boolean;
  title?: string;
  hint?: ComponentChildren;
  error?: string;
}) {
  const id = useId();
  const [text, setText] = useState(String(props.value));
  useEffect(() => setText(String(props.value)), [props.value]);
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        inputMode="decimal"
        value={text}
        disabled={props.disabled}
        title={props.title}
        onInput={(e) => {
          const el = e.target as HTMLInputElement;
          if (partialNumber.test(el.value)) setText(el.value);
          else el.value = text;
        }}
        onBlur={() => {
          const v = numberOnLeave(text, props.value, props.min, props.max, props.whole);
          setText(String(v));
          if (v !== props.value) props.onCommit(v);
        }}
      />
      {props.hint && <Hint>{props.hint}</Hint>}
      <FieldError text={props.error} />
    </div>
  );
}
