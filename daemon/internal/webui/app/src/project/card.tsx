import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { FolderGit2, Folders, GitBranch, StickyNote, Trash2 } from "lucide-preact";
import { offlineReason } from "../state";
import { InlineForm } from "../ui/inline";
import { Menu, SplitButton, type MenuItem } from "../ui/menu";
import {
  cardFacts,
  useWorkstreamActions,
  useWorkstreamDelete,
  useWorkstreamMenu,
  type Busy,
  type CardFacts,
  type DeleteOpts,
  type WorkstreamActions,
} from "./cardactions";
import { Confirm } from "./confirm";
import { NewSessionForm } from "./forms";
import {
  busyLine,
  busyText,
  busyTitle,
  deleteText,
  dirLabel,
  errorOutlived,
  foldLabel,
  holdsOwnFiles,
  sessionErrorText,
  sessionRows,
  showsSummary,
  stateLabel,
  summary,
  summaryText,
  type CardError,
  type OpenMode,
  type Seen,
  type Session,
  type Workstream,
} from "./model";
import { deleteKey, focusOnMount, itemOf, menuKey, openMenu, sessionsUnavailableWhy } from "./ops";
import { CopyButton, SessionRow, StateDot } from "./session";
import type { SessionOutcome } from "./sessionactions";

// WorkstreamCard shows one workstream, its buttons and its sessions.
export function WorkstreamCard(props: {
  projectId: string;
  projectPath: string;
  ws: Workstream;
  seen: Seen;
  onSeen: (id: string) => void;
  canCreateSessions: boolean;
}) {
  const f = cardFacts(props.projectId, props.ws);
  const { w, creating, failed } = f;
  const off = offlineReason.value;
  const sessions = w.sessions ?? [];
  const { error, setError, onOutcome } = useCardError(sessions);
  const [newSession, setNewSession] = useState(false);
  const a = useWorkstreamActions(f, setError);
  const d = useWorkstreamDelete(f, setError);
  const startSession = () => setNewSession(true);
  const menu = useWorkstreamMenu(f, a, d.askDelete, props.canCreateSessions, startSession);
  return (
    <article
      class={`ws-card ws-${w.effectiveState ?? "unknown"}`}
      data-id={w.id}
      data-placeholder-id={w.placeholderId}
      data-nav="card"
      tabIndex={-1}
      aria-label={w.name}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === "F2" && !creating && !failed) (e.preventDefault(), a.setRenaming(true));
        else if (deleteKey(e)) (e.preventDefault(), d.askDelete());
        else if (menuKey(e)) (e.preventDefault(), openMenu(e.currentTarget, "More actions"));
        else if (e.key === "Enter" && !failed) (e.preventDefault(), void a.open(f.defaultMode));
      }}
    >
      <CardHeader f={f} a={a} seen={props.seen} clearError={() => setError("")} />
      <CardMeta w={w} projectPath={props.projectPath} />
      <CardNotices f={f} error={error?.text ?? ""} off={off} dismiss={a.dismiss} />
      <CardButtons f={f} a={a} off={off} menu={menu} canCreateSessions={props.canCreateSessions} startSession={startSession} askDelete={d.askDelete} />
      {newSession && (
        <InlineForm onClose={() => setNewSession(false)}>
          <NewSessionForm projectId={props.projectId} workstreamId={w.id} onDone={() => setNewSession(false)} />
        </InlineForm>
      )}
      {sessions.length === 0 && !failed && <p class="muted">No sessions yet.</p>}
      <SessionList projectId={props.projectId} workstreamId={w.id} sessions={sessions} seen={props.seen} onSeen={props.onSeen} onOutcome={onOutcome} />
      {d.asking && <DeleteConfirm w={w} del={d.del} onClose={d.closeAsking} />}
      {d.busy && <BusyConfirm name={w.name} busy={d.busy} del={d.del} onClose={d.closeBusy} />}
    </article>
  );
}

// useCardError is a card's error line. A session's failure names it by its
// title and goes once the session has moved on, or once a later action on
// it succeeds.
function useCardError(sessions: Session[]) {
  const [kept, setKept] = useState<CardError | null>(null);
  const current = useRef(sessions);
  current.current = sessions;
  const error = kept && !errorOutlived(kept, sessions) ? kept : null;
  useEffect(() => {
    if (kept && !error) setKept(null);
  }, [kept, error]);
  const setError = useCallback((text: string) => setKept(text ? { text } : null), []);
  const onOutcome = useCallback((o: SessionOutcome) => {
    const s = o.session;
    if (o.error === undefined) return setKept((e) => (e?.session === s.id ? null : e));
    // The state it was asked in, and the one it is in now that the answer came.
    const now = current.current.find((x) => x.id === s.id);
    const states = [s.state ?? "unknown", now?.state ?? "unknown"];
    setKept({ text: sessionErrorText(o.error, s), session: s.id, states });
  }, []);
  return { error, setError, onOutcome };
}

// CardHeader is a card's name (an input while renaming), its branch where
// that differs, and its sessions' summary or else its own state.
function CardHeader(props: { f: CardFacts; a: WorkstreamActions; seen: Seen; clearError: () => void }) {
  const { f, a } = props;
  const w = f.w;
  const parts = summary(w.sessions ?? [], props.seen);
  return (
    <header class="ws-head">
      {a.renaming ? (
        <input
          aria-label="Workstream name"
          defaultValue={w.name}
          ref={focusOnMount}
          onKeyDown={(e) => {
            // The card takes the focus back from the input that goes.
            if (e.key === "Enter") void a.rename((e.target as HTMLInputElement).value, itemOf(e.currentTarget));
            else if (e.key === "Escape") (e.stopPropagation(), itemOf(e.currentTarget)?.focus(), a.setRenaming(false), props.clearError());
          }}
        />
      ) : (
        <h3 title={w.name} onDblClick={() => !f.creating && !f.failed && a.setRenaming(true)}>
          {w.name}
        </h3>
      )}
      {w.branch && w.branch !== w.name && (
        <span class="branch muted" title={w.branch}>
          <GitBranch size={12} /> {w.branch}
        </span>
      )}
      <span class="ws-status">
        {showsSummary(w) ? (
          <span class="summary" aria-label={summaryText(parts)} title={summaryText(parts)}>
            {parts.map((p) => (
              <span key={p.kind} class="summary-part">
                <StateDot state={p.kind} still /> {p.count}
              </span>
            ))}
          </span>
        ) : (
          <span class="ws-state">
            <StateDot state={w.effectiveState ?? "unknown"} /> {stateLabel(w.effectiveState ?? "unknown")}
          </span>
        )}
      </span>
    </header>
  );
}

// CardMeta is a card's provider and, for a folder of its own, how it was
// made and where it is.
function CardMeta(props: { w: Workstream; projectPath: string }) {
  const w = props.w;
  return (
    <div class="ws-meta muted">
      {w.providerLabel ?? w.provider}
      {!w.inProjectFolder && w.strategy && (
        <span class="strategy">
          {" · "}
          {w.strategyId === "worktree" && <FolderGit2 size={12} aria-hidden="true" />}
          {w.strategyId === "copy" && <Folders size={12} aria-hidden="true" />} {w.strategy}
        </span>
      )}
      {!w.inProjectFolder && w.workingDir && (
        <span>
          {" · "}
          <span title={w.workingDir}>{dirLabel(w.workingDir, props.projectPath)}</span> <CopyButton text={w.workingDir} label="Copy path" />
        </span>
      )}
    </div>
  );
}

// CardNotices are the card's last error, a missing folder and the
// workstream's status message.
function CardNotices(props: { f: CardFacts; error: string; off: string; dismiss: () => void }) {
  const w = props.f.w;
  return (
    <>
      {props.error && (
        <p class="error" role="alert">
          {props.error}
        </p>
      )}
      {w.folderMissing && <p class="warn">Its folder is gone. It is removed once its sessions end.</p>}
      {props.f.showMessage && (
        <p class={props.f.canDismiss ? "status-message" : "status-message error"}>
          {w.statusMessage}
          {props.f.canDismiss && (
            <>
              {" "}
              <button type="button" title="Dismiss this message" aria-label="Dismiss this message" onClick={props.dismiss} disabled={!!props.off}>
                ×
              </button>
            </>
          )}
        </p>
      )}
    </>
  );
}

// CardButtons are a card's buttons; a workstream that failed to be created
// offers only its deletion.
function CardButtons(props: {
  f: CardFacts;
  a: WorkstreamActions;
  off: string;
  menu: MenuItem[];
  canCreateSessions: boolean;
  startSession: () => void;
  askDelete: () => void;
}) {
  const { f, a, off } = props;
  const { w, creating, failed } = f;
  const sessionTitle = creating
    ? "Available once the workstream is set up"
    : props.canCreateSessions
      ? "Start a new session"
      : sessionsUnavailableWhy.value || "Not available for this provider";
  return (
    <div class="ws-buttons row">
      {!failed && <OpenButton f={f} open={a.open} off={off} />}
      {!failed && (
        <button
          type="button"
          title={off || sessionTitle}
          data-mnemonic="n"
          disabled={!!off || creating || !props.canCreateSessions}
          onClick={props.startSession}
        >
          New session
        </button>
      )}
      {!failed &&
        !creating &&
        (w.actions ?? []).map((x) => (
          <button
            type="button"
            key={x.id}
            title={off || x.description || x.label}
            aria-label={x.label}
            data-mnemonic="auto"
            disabled={!!off}
            onClick={() => a.runAction(x.id)}
          >
            {x.id === "note" ? <StickyNote size={14} /> : x.label}
          </button>
        ))}
      <button type="button" title={off || "Delete this workstream"} aria-label="Delete this workstream" data-mnemonic="d" disabled={!!off} onClick={props.askDelete}>
        <Trash2 size={14} />
      </button>
      {!failed && <Menu label="⋯" ariaLabel="More actions" title={off || "More actions"} items={props.menu} disabled={!!off} />}
    </div>
  );
}

// OpenButton opens the workstream; with open modes its menu offers each.
function OpenButton(props: { f: CardFacts; open: (mode?: OpenMode) => Promise<void>; off: string }) {
  const { f, open, off } = props;
  if (f.modes.length === 0)
    return (
      <button type="button" title={off || "Open this workstream for interactive work"} data-mnemonic="o" disabled={!!off} onClick={() => void open()}>
        Open
      </button>
    );
  return (
    <SplitButton
      label="Open"
      title={off || "Open this workstream for interactive work"}
      disabled={!!off}
      run={() => void open(f.defaultMode)}
      items={f.modes.map((m) => ({ label: "Open with " + m.label, run: () => void open(m) }))}
      menuLabel="Open with"
      mnemonic="o"
    />
  );
}

// SessionList is a card's sessions: the live ones, then the ended ones,
// folded after the latest few.
function SessionList(props: {
  projectId: string;
  workstreamId: string;
  sessions: Session[];
  seen: Seen;
  onSeen: (id: string) => void;
  onOutcome: (o: SessionOutcome) => void;
}) {
  const [unfolded, setUnfolded] = useState(false);
  const rows = sessionRows(props.sessions, unfolded);
  const row = (s: Session) => (
    <SessionRow
      key={s.id}
      projectId={props.projectId}
      workstreamId={props.workstreamId}
      session={s}
      unseen={props.seen.get(s.id) === false}
      onSeen={props.onSeen}
      onOutcome={props.onOutcome}
    />
  );
  return (
    <div class="sessions">
      {rows.live.map(row)}
      {rows.endedCount > 0 && <div class="divider muted">Ended · {rows.endedCount}</div>}
      {rows.ended.map(row)}
      {(rows.hidden > 0 || unfolded) && rows.endedCount > 3 && (
        <button type="button" class="link" onClick={() => setUnfolded(!unfolded)}>
          {unfolded ? "Show fewer ended sessions" : foldLabel(rows.hidden)}
        </button>
      )}
    </div>
  );
}

// DeleteConfirm asks before a workstream goes; one that holds files of its
// own can go and leave them.
function DeleteConfirm(props: { w: Workstream; del: (opts: DeleteOpts) => Promise<void>; onClose: () => void }) {
  const w = props.w;
  return (
    <Confirm
      title={`Delete "${w.name}"?`}
      ok="Delete"
      onOk={() => void props.del({ keepFiles: false })}
      onClose={props.onClose}
      extra={
        holdsOwnFiles(w) && (
          <button type="button" data-mnemonic="k" onClick={() => void props.del({ keepFiles: true })}>
            Keep files
          </button>
        )
      }
    >
      <p>{deleteText(w)}</p>
    </Confirm>
  );
}

// BusyConfirm lists the sessions that still run, and deletes the
// workstream by force on its OK.
function BusyConfirm(props: { name: string; busy: Busy; del: (opts: DeleteOpts, force: boolean) => Promise<void>; onClose: () => void }) {
  const busy = props.busy;
  return (
    <Confirm title={busyTitle(props.name, busy.sessions.length)} ok="Stop and delete" cancelFirst onOk={() => void props.del(busy.opts, true)} onClose={props.onClose}>
      <p>{busyText(busy.sessions.length)}</p>
      <ul>
        {busy.sessions.map((s) => (
          <li key={s.id}>{busyLine(s)}</li>
        ))}
      </ul>
    </Confirm>
  );
}
