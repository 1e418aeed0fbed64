// Separator resizes the pane below it: drag it, or ArrowUp/ArrowDown in
// steps of 32 px. onCommit runs when a drag ends or after each key step.
export function Separator(props: {
  label: string;
  height: number;
  min: number;
  max: () => number;
  onHeight: (h: number) => void;
  onCommit: (h: number) => void;
}) {
  const clamp = (h: number) => Math.round(Math.max(props.min, Math.min(props.max(), h)));
  return (
    <div
      class="separator"
      role="separator"
      aria-orientation="horizontal"
      aria-label={props.label}
      aria-valuenow={props.height}
      aria-valuemin={props.min}
      tabIndex={0}
      onPointerDown={(e) => {
        const el = e.currentTarget as HTMLElement;
        el.setPointerCapture(e.pointerId);
        const y0 = e.clientY;
        const h0 = props.height;
        let h = h0;
        const move = (m: PointerEvent) => props.onHeight((h = clamp(h0 + y0 - m.clientY)));
        const up = () => {
          el.removeEventListener("pointermove", move);
          el.removeEventListener("pointerup", up);
          props.onCommit(h);
        };
        el.addEventListener("pointermove", move);
        el.addEventListener("pointerup", up);
      }}
      onKeyDown={(e) => {
        const d = e.key === "ArrowUp" ? 32 : e.key === "ArrowDown" ? -32 : 0;
        if (!d) return;
        e.preventDefault();
        const h = clamp(props.height + d);
        props.onHeight(h);
        props.onCommit(h);
      }}
    />
  );
}
