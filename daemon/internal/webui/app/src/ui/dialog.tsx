import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

// Dialog is a modal on the native <dialog>: Escape and a click on the
// backdrop call onClose, and focus stays inside while it is open.
export function Dialog(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  class?: string;
  onKeyDown?: (e: KeyboardEvent) => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current!;
    const before = document.activeElement as HTMLElement | null;
    if (!d.open) d.showModal();
    return () => {
      if (d.open) d.close();
      before?.focus?.();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class={"dialog " + (props.class ?? "")}
      aria-label={props.title}
      onCancel={(e) => {
        e.preventDefault();
        props.onClose();
      }}
      onKeyDown={props.onKeyDown}
      onMouseDown={(e) => {
        // The dialog element itself is hit only on its backdrop.
        if (e.target === ref.current) props.onClose();
      }}
    >
      <div class="dialog-body">
        <h2 class="dialog-title">{props.title}</h2>
        {props.children}
      </div>
      {props.footer && <div class="dialog-footer">{props.footer}</div>}
    </dialog>
  );
}
