import { autoUpdate, computePosition, flip, offset, shift } from "@floating-ui/dom";
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronDown } from "lucide-preact";

export interface MenuItem {
  label: string;
  run: () => void;
  disabled?: boolean;
  title?: string;
  mnemonic?: string;
}

// Popup places a floating element next to its anchor and keeps it there.
function usePlacement(anchor: { current: HTMLElement | null }, floating: { current: HTMLElement | null }, open: boolean) {
  useEffect(() => {
    const a = anchor.current;
    const f = floating.current;
    if (!open || !a || !f) return;
    return autoUpdate(a, f, () => {
      void computePosition(a, f, { placement: "bottom-start", middleware: [offset(4), flip(), shift({ padding: 4 })] }).then(
        ({ x, y }) => Object.assign(f.style, { left: `${x}px`, top: `${y}px` }),
      );
    });
  }, [open]);
}

// Menu is a button that opens a list of actions. Arrow keys move, Enter
// runs, Escape or a click outside closes and returns the focus.
export function Menu(props: {
  label: ComponentChildren;
  title?: string;
  ariaLabel?: string;
  items: MenuItem[];
  disabled?: boolean;
  class?: string;
}) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  usePlacement(button, list, open);
  const items = () => [...(list.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])') ?? [])];
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  useEffect(() => {
    if (!open) return;
    items()[0]?.focus();
    const outside = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!list.current?.contains(t) && !button.current?.contains(t)) close(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  return (
    <span class={"menu " + (props.class ?? "")}>
      <button
        type="button"
        ref={button}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={props.ariaLabel}
        title={props.title}
        disabled={props.disabled}
        onClick={() => setOpen(!open)}
      >
        {props.label}
      </button>
      {open && (
        <div
          class="menu-list"
          role="menu"
          ref={list}
          onKeyDown={(e) => {
            const all = items();
            const at = all.indexOf(document.activeElement as HTMLElement);
            if (e.key === "Escape" || e.key === "Tab") {
              e.preventDefault();
              e.stopPropagation();
              close(true);
            } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              const d = e.key === "ArrowDown" ? 1 : -1;
              all[(at + d + all.length) % all.length]?.focus();
            }
          }}
        >
          {props.items.map((it) => (
            <button
              type="button"
              role="menuitem"
              key={it.label}
              disabled={it.disabled}
              title={it.title}
              data-mnemonic={it.mnemonic ?? "auto"}
              onClick={() => {
                close(true);
                it.run();
              }}
            >
              {it.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}

// SplitButton runs its main action and offers the others in a menu.
export function SplitButton(props: {
  label: string;
  run: () => void;
  items: MenuItem[];
  disabled?: boolean;
  title?: string;
  menuLabel?: string;
  mnemonic?: string;
}) {
  return (
    <span class="split">
      <button type="button" disabled={props.disabled} title={props.title} data-mnemonic={props.mnemonic} onClick={props.run}>
        {props.label}
      </button>
      <Menu
        label={<ChevronDown size={14} />}
        ariaLabel={props.menuLabel ?? "More options"}
        items={props.items}
        disabled={props.disabled}
        title={props.title}
      />
    </span>
  );
}
