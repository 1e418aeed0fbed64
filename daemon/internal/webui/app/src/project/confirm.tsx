import type { ComponentChildren } from "preact";
import { Dialog } from "../ui/dialog";

// Confirm asks before an action: Cancel, any extra buttons, then the action.
export function Confirm(props: {
  title: string;
  ok: string;
  onOk: () => void;
  onClose: () => void;
  extra?: ComponentChildren;
  cancelFirst?: boolean;
  children?: ComponentChildren;
}) {
  return (
    <Dialog
      title={props.title}
      onClose={props.onClose}
      footer={
        <>
          <button type="button" autoFocus={props.cancelFirst} data-mnemonic="c" onClick={props.onClose}>
            Cancel
          </button>
          {props.extra}
          <button type="button" class="primary danger" data-mnemonic="auto" onClick={props.onOk}>
            {props.ok}
          </button>
        </>
      }
    >
      {props.children}
    </Dialog>
  );
}

// Notice stands in for a form that has nothing to offer.
export function Notice(props: { label: string; text: string; error?: boolean; onCancel: () => void }) {
  return (
    <div class="inline-form" aria-label={props.label}>
      {props.error ? (
        <p class="error" role="alert">
          {props.text}
        </p>
      ) : (
        <p class="muted">{props.text}</p>
      )}
      <button type="button" onClick={props.onCancel}>
        Cancel
      </button>
    </div>
  );
}
