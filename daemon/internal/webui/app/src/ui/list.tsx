import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";

// RovingList is a list with one tab stop: the active item has tabindex 0,
// the arrow keys, Home and End move the focus between items.
export function RovingList<T>(props: {
  label: string;
  items: T[];
  active: number;
  onActive: (i: number) => void;
  render: (item: T, i: number, active: boolean) => ComponentChildren;
  itemKey: (item: T) => string;
  onKeyDown?: (e: KeyboardEvent, i: number) => void;
  class?: string;
}) {
  const ref = useRef<HTMLUListElement>(null);
  const focus = (i: number) => {
    props.onActive(i);
    ref.current?.querySelectorAll<HTMLElement>(":scope > li")[i]?.focus();
  };
  const n = props.items.length;
  return (
    <ul class={"roving " + (props.class ?? "")} role="listbox" aria-label={props.label} ref={ref}>
      {props.items.map((it, i) => (
        <li
          key={props.itemKey(it)}
          role="option"
          aria-selected={i === props.active}
          tabIndex={i === Math.min(Math.max(props.active, 0), n - 1) ? 0 : -1}
          onFocus={() => i !== props.active && props.onActive(i)}
          onKeyDown={(e) => {
            if (e.target !== e.currentTarget) return;
            const to =
              e.key === "ArrowDown" ? Math.min(i + 1, n - 1)
              : e.key === "ArrowUp" ? Math.max(i - 1, 0)
              : e.key === "Home" ? 0
              : e.key === "End" ? n - 1
              : -1;
            if (to >= 0) {
              e.preventDefault();
              focus(to);
              return;
            }
            props.onKeyDown?.(e, i);
          }}
        >
          {props.render(it, i, i === props.active)}
        </li>
      ))}
    </ul>
  );
}
