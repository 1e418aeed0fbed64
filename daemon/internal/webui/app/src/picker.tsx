import { useEffect, useRef, useState } from "preact/hooks";
import { Folder } from "lucide-preact";
import { request } from "./api";
import { Dialog } from "./ui/dialog";
import { RovingList } from "./ui/list";

interface Listing {
  path: string;
  parent?: string;
  entries: { name: string; path: string }[];
}

const isMac = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.userAgent);

// FolderPicker lists the daemon's folders and hands back the one chosen.
export function FolderPicker(props: { start?: string; onSelect: (path: string) => void; onCancel: () => void }) {
  const [list, setList] = useState<Listing | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [hidden, setHidden] = useState(false);
  const [active, setActive] = useState(0);
  const latest = useRef(0);
  const listRef = useRef<HTMLDivElement>(null);

  const load = async (path: string | undefined, showHidden: boolean, first = false) => {
    const n = ++latest.current;
    setLoading(true);
    const q = new URLSearchParams();
    if (path) q.set("path", path);
    if (showHidden) q.set("showHidden", "true");
    const qs = q.toString();
    let a = await request<Listing>("GET", "/api/browse" + (qs ? "?" + qs : ""), { fallback: "Failed to browse" });
    if (!a.ok && first && path) a = await request<Listing>("GET", "/api/browse" + (showHidden ? "?showHidden=true" : ""), { fallback: "Failed to browse" });
    if (n !== latest.current) return; // only the newest answer counts
    setLoading(false);
    if (a.ok && a.data && Array.isArray(a.data.entries)) {
      setList(a.data);
      setError("");
      setActive(0);
      requestAnimationFrame(() => listRef.current?.querySelector<HTMLElement>('li[tabindex="0"]')?.focus());
    } else setError(a.ok ? "Failed to browse" : a.error);
  };
  useEffect(() => void load(props.start?.trim() || undefined, false, true), []);

  const parent = list?.parent || undefined;
  const up = () => parent && void load(parent, hidden);
  const select = () => list && props.onSelect(list.path);
  const entries = list?.entries ?? [];

  return (
    <Dialog
      title="Select folder"
      class="picker"
      onClose={props.onCancel}
      onKeyDown={(e) => {
        const inField = (e.target as HTMLElement).tagName === "INPUT" && (e.target as HTMLInputElement).type === "text";
        if (e.key === "Enter" && (isMac ? e.metaKey : e.ctrlKey)) {
          e.preventDefault();
          select();
        } else if (!inField && (e.key === "Backspace" || (e.altKey && e.key === "ArrowUp"))) {
          e.preventDefault();
          up();
        }
      }}
      footer={
        <>
          <span class="keys">
            <kbd>Enter</kbd> open · <kbd>Backspace</kbd> up · <kbd>{isMac ? "⌘" : "Ctrl"}+Enter</kbd> select
          </span>
          <button type="button" data-mnemonic="c" onClick={props.onCancel}>
            Cancel
          </button>
          <button type="button" class="primary" disabled={!list} onClick={select}>
            Select
          </button>
        </>
      }
    >
      <div class="picker-head">
        {parent && (
          <button type="button" class="icon" aria-label="Go to parent folder" title="Go to parent folder" onClick={up}>
            ↑
          </button>
        )}
        <span class="picker-path">{list?.path ?? ""}</span>
        <label class="check">
          <input
            type="checkbox"
            checked={hidden}
            onChange={(e) => {
              const on = (e.target as HTMLInputElement).checked;
              setHidden(on);
              void load(list?.path, on);
            }}
          />
          Show hidden
        </label>
      </div>
      <div class="picker-list" ref={listRef}>
        {loading ? (
          <p class="muted">Loading…</p>
        ) : error ? (
          <p class="error" role="alert">{error}</p>
        ) : entries.length === 0 ? (
          <p class="muted">No subdirectories</p>
        ) : (
          <RovingList
            label="Folders"
            items={entries}
            active={active}
            onActive={setActive}
            itemKey={(e) => e.path}
            onKeyDown={(e, i) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) return;
              if (e.key === "Enter" || e.key === " " || e.key === "ArrowRight") {
                e.preventDefault();
                void load(entries[i].path, hidden);
              }
            }}
            render={(e) => (
              <span class="entry" onDblClick={() => void load(e.path, hidden)}>
                <Folder size={14} aria-hidden="true" /> {e.name}
              </span>
            )}
          />
        )}
      </div>
    </Dialog>
  );
}
