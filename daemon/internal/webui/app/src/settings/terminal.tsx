import { useEffect, useState } from "preact/hooks";
import { request } from "../api";
import { FieldError, SelectField, TextField } from "./fields";
import { settingsStore as store } from "./store";

interface Emulators {
  automatic?: string;
  emulators?: { id: string; label: string; installed: boolean }[];
}

export function emulatorOptions(list: Emulators | null | undefined, failed: boolean): { value: string; label: string }[] {
  const auto =
    list && !failed ? (list.automatic ? `Automatic (${list.automatic})` : "Automatic (none installed)") : "Automatic";
  return [
    { value: "auto", label: auto },
    ...(list?.emulators ?? []).map((e) => ({ value: e.id, label: e.label + (e.installed ? "" : " (not installed)") })),
    { value: "custom", label: "Custom command" },
  ];
}

// terminalSavable: a custom command is kept only once it has "{command}".
export const terminalSavable = (emulator: string, command: string) => emulator !== "custom" || command.includes("{command}");

export function TerminalSettings(props: { disabled: boolean; title?: string; fieldError: (k: string) => string | undefined }) {
  const saved = store.settings.value.terminal;
  const [draft, setDraft] = useState(saved);
  const [list, setList] = useState<Emulators | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => setDraft(saved), [saved.emulator, saved.command]);
  useEffect(() => {
    void request<Emulators>("GET", "/api/terminal-emulators").then((a) => {
      if (a.ok && a.data && typeof a.data === "object") setList(a.data);
      else setFailed(true);
    });
  }, []);
  const change = (next: { emulator: string; command: string }) => {
    setDraft(next);
    if (terminalSavable(next.emulator, next.command)) store.setSection("terminal", next);
  };
  const noneInstalled = list !== null && !failed && !list.automatic;
  return (
    <>
      <SelectField
        label="Terminal emulator"
        value={draft.emulator}
        options={emulatorOptions(list, failed)}
        disabled={props.disabled}
        title={props.title}
        error={props.fieldError("terminal.emulator")}
        hint={
          noneInstalled
            ? "None of the emulators listed here is installed, and $TERMINAL names none on the PATH, so Automatic has nothing to open. Install one, or choose Custom command."
            : "Automatic uses $TERMINAL if it names an installed emulator, else the first installed one listed here; on macOS, Terminal."
        }
        onChange={(v) => change({ ...draft, emulator: v })}
      />
      {failed && <FieldError text="Could not load the emulators from the daemon, so only Automatic and Custom are listed." />}
      {draft.emulator === "custom" && (
        <>
          <TextField
            label="Custom terminal command"
            value={draft.command}
            placeholder="e.g. alacritty -e {command}"
            disabled={props.disabled}
            title={props.title}
            hint="A shell line. {command} expands to the command to run, already quoted. Do not wrap it in quotes. The window is untitled."
            error={props.fieldError("terminal.command")}
            onInput={(v) => change({ ...draft, command: v })}
          />
          {!terminalSavable(draft.emulator, draft.command) && <p class="hint">Not saved until it includes {"{command}"}.</p>}
        </>
      )}
    </>
  );
}
