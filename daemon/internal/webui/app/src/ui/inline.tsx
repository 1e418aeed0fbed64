import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

const focusable = "input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled])";

// InlineForm holds a form opened in place, as a dialog would: it takes the
// focus as soon as its content can hold it (the content may first show a
// loading line), Escape closes it, and closing hands the focus back to the
// element that had it. prefer names the element to focus when there is one.
export function InlineForm(props: { onClose: () => void; prefer?: string; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = ref.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const place = () => {
      const el = (props.prefer ? box.querySelector<HTMLElement>(props.prefer) : null) ?? box.querySelector<HTMLElement>(focusable);
      if (!el) return false;
      el.focus();
      return true;
    };
    // The content draws its fields when its data arrives, without a redraw
    // of this component: watch for them.
    const watch = place() ? null : new MutationObserver(() => place() && watch?.disconnect());
    watch?.observe(box, { childList: true, subtree: true });
    return () => {
      watch?.disconnect();
      const now = document.activeElement;
      const lost = now === null || now === document.body || box.contains(now);
      if (lost && opener?.isConnected) opener.focus();
    };
  }, []);
  return (
    <div
      ref={ref}
      onKeyDown={(e) => {
        // A dialog inside the form (the folder picker) closes by itself.
        if (e.key !== "Escape" || e.defaultPrevented || (e.target as Element).closest("dialog")) return;
        e.preventDefault();
        props.onClose();
      }}
    >
      {props.children}
    </div>
  );
}
