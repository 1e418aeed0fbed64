import { signal } from "@preact/signals";
import { Dialog } from "../ui/dialog";
import { formatBinding, isMac, parseBinding } from "./bindings";
import { bindingSpecs } from "./commands";

export const helpOpen = signal(false);

export const commandTitles: Record<string, string> = {
  showCommands: "Show all commands",
  quickOpen: "Go to a project, workstream or session…",
  openSettings: "Open settings",
  showShortcuts: "Show keyboard shortcuts",
  newSession: "New session",
};

type Line = [keys: string[], what: string];

// Keys are written as bindings ("mod+Enter") and shown the platform's way.
const listKeys: Line[] = [
  [["ArrowUp", "ArrowDown"], "Move between workstreams, sessions and worktrees"],
  [["Home", "End"], "Go to the first or last"],
  [["ArrowRight"], "Expand a session, or go into a card or the worktree list"],
  [["ArrowLeft"], "Collapse, or go back to the card"],
  [["Enter"], "Open, show an ended session's details, or add a worktree"],
  [["F2"], "Rename"],
  [isMac ? ["Delete", "mod+Backspace"] : ["Delete"], "Delete"],
  [["shift+F10", "ContextMenu"], "Open the actions menu"],
  [["alt+letter"], "Press the button marked with that letter (hold Alt to see them)"],
];

const pickerKeys: Line[] = [
  [["Enter", "Space", "ArrowRight"], "Open the folder"],
  [["Backspace", "alt+ArrowUp"], "Go to the parent folder"],
  [["mod+Enter"], "Select the folder shown"],
  [["Escape"], "Cancel"],
];

const show = (k: string) => formatBinding(parseBinding(k)).replace(/\bContextMenu\b/, "Menu");

function Table(props: { title: string; lines: Line[] }) {
  return (
    <table class="shortcuts" aria-label={props.title}>
      <caption>{props.title}</caption>
      <tbody>
        {props.lines.map(([keys, what]) => (
          <tr key={what}>
            <td>{what}</td>
            <td>
              {keys.map((k, i) => (
                <span key={k}>
                  {i > 0 && " or "}
                  <kbd>{show(k)}</kbd>
                </span>
              ))}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ShortcutsHelp() {
  if (!helpOpen.value) return null;
  const close = () => (helpOpen.value = false);
  const anywhere: Line[] = [
    ...bindingSpecs.map((b): Line => [b.keys, commandTitles[b.id] ?? b.id]),
    [["Escape"], "Close a dialog, palette or menu"],
    [[">"], "In Go to, list the commands instead"],
  ];
  return (
    <Dialog
      title="Keyboard shortcuts"
      class="wide"
      onClose={close}
      footer={
        <button type="button" class="primary" onClick={close} autoFocus>
          Close
        </button>
      }
    >
      <Table title="Anywhere" lines={anywhere} />
      <Table title="In the workstream list" lines={listKeys} />
      <Table title="In the folder picker" lines={pickerKeys} />
    </Dialog>
  );
}
