import { useEffect, useRef, useState } from "preact/hooks";
import type { OpenWithEntry } from "./model";
import { settingsStore as store } from "./store";

export function rowComplete(e: OpenWithEntry): boolean {
  return e.label.trim() !== "" && (e.command.trim() !== "" || e.inTerminal);
}

const same = (a: OpenWithEntry[], b: OpenWithEntry[]) =>
  a.length === b.length &&
  a.every((x, i) => x.id === b[i].id && x.label === b[i].label && x.command === b[i].command && x.inTerminal === b[i].inTerminal);

// entriesToSave keeps the complete rows in order; an incomplete fixed row
// keeps its last saved form.
export function entriesToSave(rows: OpenWithEntry[], saved: OpenWithEntry[]): OpenWithEntry[] {
  const out: OpenWithEntry[] = [];
  for (const r of rows) {
    if (rowComplete(r)) out.push(r);
    else if (r.fixed) {
      const last = saved.find((s) => s.fixed || s.id === r.id);
      if (last) out.push(last);
    }
  }
  return out;
}

function newId(): string {
  return "open-with-" + (crypto.randomUUID?.() ?? Math.random().toString(16).slice(2));
}

export function OpenWithEditor(props: { disabled: boolean; title?: string }) {
  const stored = store.settings.value.openWith.entries;
  const [rows, setRows] = useState<OpenWithEntry[]>(stored);
  const saved = useRef<OpenWithEntry[]>(stored);
  const list = useRef<HTMLDivElement>(null);
  // Values that come from the daemon (a load, a reload after a rejection)
  // replace the rows being edited.
  useEffect(() => {
    if (!same(stored, saved.current)) {
      saved.current = stored;
      setRows(stored);
    }
  }, [stored]);

  const save = (next: OpenWithEntry[]) => {
    setRows(next);
    const out = entriesToSave(next, saved.current);
    if (same(out, saved.current)) return;
    saved.current = out;
    store.setSection("openWith", { entries: out });
  };
  const edit = (i: number, part: Partial<OpenWithEntry>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...part } : r)));
  const move = (i: number, d: number) => {
    const next = [...rows];
    [next[i], next[i + d]] = [next[i + d], next[i]];
    save(next);
  };
  const dis = props.disabled;
  return (
    <div class="open-with">
      <p>Each entry becomes an item in every workstream's Open menu: the label to pick, and a shell line run in the workstream's folder (for example "vim .").</p>
      <p>
        Tick "in a terminal" for a program that needs a terminal window around it. An entry with no command is the terminal itself: the host's default,
        resolved by the daemon.
      </p>
      <p>The row marked "default" is what the Open button itself runs; it can be relabelled and moved but not deleted.</p>
      <p class="warn">Commands run as shell lines on the daemon's host, with your user's rights.</p>
      <div ref={list} class="ow-rows">
        {rows.length === 0 && <p class="muted">No entries. Add one below.</p>}
        {rows.map((r, i) => {
          const name = r.label.trim() || `entry ${i + 1}`;
          return (
            <div class="ow-row" key={r.id + ":" + i}>
              <button type="button" class="icon" aria-label={`Move ${name} up`} disabled={dis || i === 0} title={props.title} onClick={() => move(i, -1)}>
                ↑
              </button>
              <button type="button" class="icon" aria-label={`Move ${name} down`} disabled={dis || i === rows.length - 1} title={props.title} onClick={() => move(i, 1)}>
                ↓
              </button>
              <input aria-label="Label" placeholder="Vim" value={r.label} disabled={dis} title={props.title}
                onInput={(e) => edit(i, { label: (e.target as HTMLInputElement).value })} onBlur={() => save(rows)} />
              <input aria-label="Command" placeholder={r.inTerminal ? "System default terminal" : "vim ."} value={r.command} disabled={dis} title={props.title}
                onInput={(e) => edit(i, { command: (e.target as HTMLInputElement).value })} onBlur={() => save(rows)} />
              <label class="check">
                <input type="checkbox" checked={r.inTerminal} disabled={dis} title={props.title}
                  onChange={(e) => save(rows.map((x, j) => (j === i ? { ...x, inTerminal: (e.target as HTMLInputElement).checked } : x)))} />
                in a terminal
              </label>
              {!rowComplete(r) && (
                <span class="mark" title="Saved once it has a label — and a command, unless it runs in a terminal.">unsaved</span>
              )}
              {r.fixed ? (
                <span class="mark" title="What the Open button runs. Change it freely; it cannot be deleted.">default</span>
              ) : (
                <button type="button" disabled={dis} title={props.title} onClick={() => save(rows.filter((_, j) => j !== i))}>
                  Delete
                </button>
              )}
            </div>
          );
        })}
      </div>
      <button
        type="button"
        disabled={dis}
        title={props.title}
        onClick={() => {
          setRows([...rows, { id: newId(), label: "", command: "", inTerminal: false, fixed: false }]);
          requestAnimationFrame(() => list.current?.querySelector<HTMLInputElement>(".ow-row:last-child input[aria-label='Label']")?.focus());
        }}
      >
        Add entry
      </button>
    </div>
  );
}
