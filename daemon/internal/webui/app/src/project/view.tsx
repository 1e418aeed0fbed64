import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Trash2 } from "lucide-preact";
import { request } from "../api";
import { subjectLabel, useCommands } from "../keys/commands";
import { settingsStore } from "../settings/store";
import { offlineReason, type Project } from "../state";
import { InlineForm } from "../ui/inline";
import { showToast } from "../ui/toasts";
import { Confirm } from "./confirm";
import { WorkstreamCard } from "./card";
import { NewWorkstreamForm } from "./forms";
import { nextSeen, type Seen, type Session, type Workstream } from "./model";
import { focusLater, focusOnMount, pendingFocus, projectPath, sessionsAvailable, toastIfGone, tryPendingFocus } from "./ops";
import { CopyButton } from "./session";

interface Untracked {
  path: string;
  name?: string;
  branch?: string;
  sessionCount?: number;
  sessions?: Session[];
}

function allSessions(p: Project): Session[] {
  const ws = (p.workstreams ?? []) as unknown as Workstream[];
  return ws.flatMap((w) => w.sessions ?? []);
}

// useSeen keeps the seen map of the shown project in step with its states.
function useSeen(p: Project): [Seen, (id: string) => void] {
  const ref = useRef<{ project: Project | null; id: string; map: Seen }>({ project: null, id: "", map: new Map() });
  const [, redraw] = useState(0);
  const r = ref.current;
  if (r.project !== p) {
    r.map = nextSeen(r.id === p.id ? r.map : new Map(), allSessions(p));
    r.project = p;
    r.id = p.id;
  }
  // Stable, so that rows that did not change skip their redraw; the map is
  // replaced, not changed, so that the cards holding it redraw.
  const markSeen = useCallback((id: string) => {
    const cur = ref.current;
    if (cur.map.get(id) === false) {
      cur.map = new Map(cur.map).set(id, true);
      redraw((n) => n + 1);
    }
  }, []);
  return [r.map, markSeen];
}

function ProjectHeader(props: { p: Project; error: string; setError: (s: string) => void }) {
  const p = props.p;
  const off = offlineReason.value;
  const [editing, setEditing] = useState(false);
  const [asking, setAsking] = useState(false);
  // The project this header shows now: an answer may come after the view
  // moved on to another one.
  const shown = useRef(p.id);
  shown.current = p.id;
  useEffect(() => () => void (shown.current = ""), []);
  // Enter, Escape and the blur of the input that goes each end the edit:
  // only the first counts, so a rename is sent once.
  const ended = useRef(false);
  const edit = () => {
    ended.current = false;
    setEditing(true);
  };
  const endEdit = () => {
    const first = !ended.current;
    ended.current = true;
    setEditing(false);
    return first;
  };
  const commit = async (value: string) => {
    if (!endEdit()) return;
    const name = value.trim();
    if (!name || name === p.name) return;
    const a = await request("PATCH", projectPath(p.id), { body: { name }, fallback: "Rename failed." });
    props.setError(a.ok ? "" : a.error);
  };
  const askRemove = () => (settingsStore.settings.value.projects.confirmRemove ? setAsking(true) : void remove());
  useCommands(() => [
    { id: "project.rename", label: subjectLabel("Project", p.name, "Rename"), run: edit, disabled: !!offlineReason.value },
    { id: "project.delete", label: subjectLabel("Project", p.name, "Delete"), run: askRemove, disabled: !!offlineReason.value },
  ]);
  const remove = async () => {
    setAsking(false);
    const id = p.id;
    const title = `Project "${p.name}"`;
    const a = await request("DELETE", projectPath(id), { fallback: "Delete failed." });
    if (!a.ok) {
      // A removal that was not saved took the project from the list before
      // its answer came: its line would stand under the next project shown.
      if (shown.current !== id) return void showToast({ title, body: a.error, kind: "error" });
      toastIfGone((list) => !!list && !list.some((x) => x.id === id), title, a.error);
      return props.setError(a.error);
    }
    requestAnimationFrame(() => document.querySelector<HTMLElement>(".projects [aria-current='true'], .sidebar button")?.focus());
  };
  return (
    <header class="project-head">
      <div class="row">
        {editing ? (
          <input
            aria-label="Project name"
            defaultValue={p.name}
            ref={focusOnMount}
            onKeyDown={(e) => {
              if (e.key === "Enter") void commit((e.target as HTMLInputElement).value);
              else if (e.key === "Escape") (e.stopPropagation(), endEdit());
            }}
            onBlur={(e) => void commit((e.target as HTMLInputElement).value)}
          />
        ) : (
          <h2 title={p.name} onDblClick={edit}>
            {p.name}
          </h2>
        )}
        {p.gitBacked && <span class="pill git">git</span>}
        <button
          type="button"
          class="icon"
          title={off || "Stop tracking this project"}
          aria-label="Stop tracking this project"
          data-mnemonic="d"
          disabled={!!off}
          onClick={askRemove}
        >
          <Trash2 size={14} />
        </button>
      </div>
      <p class="muted path">
        {p.path} <CopyButton text={p.path} label="Copy path" />
      </p>
      {props.error && (
        <p class="error" role="alert">
          {props.error}
        </p>
      )}
      {asking && (
        <Confirm title={`Delete "${p.name}"?`} ok="Delete" onOk={() => void remove()} onClose={() => setAsking(false)}>
          <p>Tessavine stops tracking the project. Its folder is left as it is.</p>
        </Confirm>
      )}
    </header>
  );
}

function UntrackedList(props: { p: Project; busyKey: string | null; add: (key: string, run: () => Promise<void>) => void; setError: (s: string) => void }) {
  const list = (Array.isArray(props.p.untrackedWorktrees) ? props.p.untrackedWorktrees : []) as Untracked[];
  const [open, setOpen] = useState(false);
  const into = useRef(false); // ArrowRight unfolds the list and moves into it
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!open || !into.current) return;
    into.current = false;
    box.current?.querySelector<HTMLElement>("[data-nav='worktree']")?.focus();
  });
  const off = offlineReason.value;
  if (list.length === 0) return null;
  const addOne = (u: Untracked) =>
    props.add(u.path, async () => {
      const a = await request<{ id?: string }>("POST", projectPath(props.p.id) + "/worktree-workstreams", {
        body: { path: u.path },
        fallback: "Create failed.",
      });
      if (a.ok) focusLater(a.data?.id);
      else props.setError(a.error);
    });
  return (
    <div class="untracked" ref={box}>
      <button
        type="button"
        class="link"
        aria-expanded={open}
        data-nav="worktrees"
        data-id="untracked-worktrees"
        tabIndex={-1}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => {
          if (e.key !== "ArrowRight") return;
          e.preventDefault();
          if (open) box.current?.querySelector<HTMLElement>("[data-nav='worktree']")?.focus();
          else ((into.current = true), setOpen(true));
        }}
      >
        {list.length} {list.length === 1 ? "untracked worktree" : "untracked worktrees"}
      </button>
      {open && (
        <ul>
          {list.map((u) => {
            const name = u.name ?? u.path.split("/").filter(Boolean).pop() ?? u.path;
            const n = u.sessionCount ?? 0;
            return (
              <li
                key={u.path}
                class="untracked-row"
                data-nav="worktree"
                data-id={u.path}
                tabIndex={-1}
                onKeyDown={(e) => {
                  if (e.target !== e.currentTarget || e.key !== "Enter") return;
                  e.preventDefault();
                  if (!off && props.busyKey === null) addOne(u);
                }}
              >
                <span title={name}>{name}</span>
                {u.branch !== name && <span class="muted"> {u.branch || "detached"}</span>}{" "}
                <span class="muted">{u.path}</span> <CopyButton text={u.path} label="Copy path" />
                {n > 0 && <span class="muted"> {n === 1 ? "1 session" : `${n} sessions`}</span>}{" "}
                <button
                  type="button"
                  disabled={!!off || props.busyKey !== null}
                  title={off || (props.busyKey !== null ? "Adding a worktree" : undefined)}
                  onClick={() => addOne(u)}
                >
                  Add
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

const navItems = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>("[data-nav]")];

// oneTabStop leaves the list a single tab stop; only changed attributes are
// written, since each write costs the browser a style pass.
function oneTabStop(items: HTMLElement[], stop: HTMLElement) {
  for (const el of items) {
    const want = el === stop ? "0" : "-1";
    if (el.getAttribute("tabindex") !== want) el.setAttribute("tabindex", want);
  }
}

// Where the focus was in the list: the item and its place, and whether the
// focus is still in the list (it leaves only for another element; a focused
// element taken out of the page leaves it on the body).
interface ListFocus {
  id: string;
  index: number;
  inList: boolean;
}

// restoreFocus gives the list one tab stop and, when a state event took the
// focused item away, focuses the same item or the one at its place.
function restoreFocus(root: HTMLElement | null, cur: ListFocus) {
  if (!root) return;
  const items = navItems(root);
  if (items.length === 0) return;
  const byId = cur.id ? items.find((el) => el.dataset.id === cur.id) : undefined;
  const target = byId ?? items[Math.min(cur.index, items.length - 1)] ?? items[0];
  oneTabStop(items, target);
  const lost = document.activeElement === document.body || document.activeElement === null;
  if (lost && cur.id && cur.inList) target.focus();
}

// navigate moves between cards, session rows and worktree rows.
function navigate(e: KeyboardEvent, root: HTMLElement) {
  if (e.defaultPrevented) return;
  const el = e.target as HTMLElement;
  if (!el.hasAttribute("data-nav")) return;
  const items = navItems(root);
  const i = items.indexOf(el);
  let to: HTMLElement | undefined;
  if (e.key === "ArrowDown") to = items[i + 1];
  else if (e.key === "ArrowUp") to = items[i - 1];
  else if (e.key === "Home") to = items[0];
  else if (e.key === "End") to = items[items.length - 1];
  else if (e.key === "ArrowRight" && el.dataset.nav === "card") to = el.querySelector<HTMLElement>("[data-nav='session']") ?? undefined;
  else if (e.key === "ArrowLeft" && el.dataset.nav === "session") to = el.closest<HTMLElement>("[data-nav='card']") ?? undefined;
  else if (e.key === "ArrowLeft" && el.dataset.nav === "worktree") to = root.querySelector<HTMLElement>("[data-nav='worktrees']") ?? undefined;
  if (!to) return;
  e.preventDefault();
  oneTabStop(items, to);
  to.focus();
}

// ProjectView is the home route's main area for one project.
export function ProjectView(props: { project: Project }) {
  const p = props.project;
  const off = offlineReason.value;
  const [seen, markSeen] = useSeen(p);
  const [error, setError] = useState("");
  const [creating, setCreating] = useState(false);
  const [busyKey, setBusyKey] = useState<string | null>(null);
  const root = useRef<HTMLElement>(null);
  useCommands(() => [{ id: "newWorkstream", label: "New workstream", run: () => setCreating(true), disabled: !!offlineReason.value }]);
  useEffect(() => {
    setError("");
    setCreating(false);
  }, [p.id]);
  const current = useRef<ListFocus>({ id: "", index: 0, inList: false });
  useLayoutEffect(() => {
    restoreFocus(root.current, current.current);
    tryPendingFocus(root.current);
  });
  void pendingFocus.value;

  const ws = (p.workstreams ?? []) as unknown as Workstream[];
  const here = ws.filter((w) => w.inProjectFolder);
  const separate = ws.filter((w) => !w.inProjectFolder);
  const untracked = Array.isArray(p.untrackedWorktrees) ? p.untrackedWorktrees.length : 0;

  // One create of the work-here or worktree kind at a time.
  const add = (key: string, run: () => Promise<void>) => {
    if (busyKey !== null) return;
    setBusyKey(key);
    void run().finally(() => setBusyKey(null));
  };
  const workHere = () =>
    add("work-here", async () => {
      const a = await request<{ id?: string }>("POST", projectPath(p.id) + "/default-workstream", { fallback: "Create failed." });
      if (a.ok) focusLater(a.data?.id);
      else setError(a.error);
    });

  const card = (w: Workstream) => (
    <WorkstreamCard
      key={w.id}
      projectId={p.id}
      projectPath={p.path}
      ws={w}
      seen={seen}
      onSeen={markSeen}
      canCreateSessions={!w.createFailed && sessionsAvailable.value !== false}
    />
  );
  return (
    <section
      class="project-view"
      aria-label={p.name}
      ref={root}
      onFocusIn={(e) => {
        const el = (e.target as HTMLElement).closest<HTMLElement>("[data-nav]");
        if (el && root.current) current.current = { id: el.dataset.id ?? "", index: navItems(root.current).indexOf(el), inList: true };
      }}
      onFocusOut={(e) => {
        const to = e.relatedTarget as Node | null;
        if (to && !root.current?.contains(to)) current.current.inList = false;
      }}
      onKeyDown={(e) => root.current && navigate(e, root.current)}
    >
      <ProjectHeader p={p} error={error} setError={setError} />
      <section class="ws-section" aria-label="In the project folder">
        <h3>In the project folder</h3>
        {here.length === 0 ? (
          <div class="row">
            <span class="muted">No workstream in the project folder.</span>
            <button
              type="button"
              title={off || "Create a workstream in the project folder"}
              disabled={!!off || busyKey !== null}
              aria-busy={busyKey === "work-here"}
              onClick={workHere}
            >
              {busyKey === "work-here" ? "Working…" : "Work here"}
            </button>
          </div>
        ) : (
          here.map(card)
        )}
      </section>
      <section class="ws-section" aria-label="Separate folders">
        <h3>
          Separate folders{separate.length > 0 ? ` · ${separate.length}` : ""}
          <button type="button" title={off || "Create a workstream in this project"} data-mnemonic="w" disabled={!!off} onClick={() => setCreating(true)}>
            New workstream
          </button>
        </h3>
        {creating && (
          <InlineForm key={p.id} onClose={() => setCreating(false)} prefer='input[name="name"]'>
            <NewWorkstreamForm projectId={p.id} projectName={p.name} onDone={() => setCreating(false)} />
          </InlineForm>
        )}
        {separate.length === 0 && untracked === 0 && <p class="muted">No separate folders yet.</p>}
        {separate.map(card)}
        <UntrackedList p={p} busyKey={busyKey} add={add} setError={setError} />
      </section>
    </section>
  );
}
