// RadioPills is a radio group drawn as buttons; arrow keys move the choice.
export function RadioPills(props: {
  label: string;
  value: string;
  options: { value: string; label: string }[];
  onChange: (v: string) => void;
  disabled?: boolean;
  title?: string;
  id?: string;
}) {
  const idx = props.options.findIndex((o) => o.value === props.value);
  const move = (e: KeyboardEvent, d: number) => {
    e.preventDefault();
    const n = props.options.length;
    const next = props.options[((idx < 0 ? 0 : idx) + d + n) % n];
    props.onChange(next.value);
    const group = (e.currentTarget as HTMLElement).parentElement;
    requestAnimationFrame(() => group?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus());
  };
  return (
    <div class="pills" role="radiogroup" aria-label={props.label} id={props.id} title={props.title}>
      {props.options.map((o, i) => (
        <button
          type="button"
          role="radio"
          key={o.value}
          class="pill"
          aria-checked={o.value === props.value}
          tabIndex={i === (idx < 0 ? 0 : idx) ? 0 : -1}
          disabled={props.disabled}
          onClick={() => props.onChange(o.value)}
          onKeyDown={(e) => {
            if (e.key === "ArrowRight" || e.key === "ArrowDown") move(e, 1);
            else if (e.key === "ArrowLeft" || e.key === "ArrowUp") move(e, -1);
          }}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
