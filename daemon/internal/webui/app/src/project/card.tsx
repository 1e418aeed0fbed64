import { useState } from "preact/hooks";
import { FolderGit2, Folders, GitBranch, StickyNote, Trash2 } from "lucide-preact";
import { request } from "../api";
import { useItemCommands, useSessionStarter } from "../keys/listcmds";
import { isWebURL, openUrl, refusedURL } from "../openurl";
import { settingsStore } from "../settings/store";
import { offlineReason } from "../state";
import { InlineForm } from "../ui/inline";
import { Menu, SplitButton, type MenuItem } from "../ui/menu";
import { Confirm } from "./confirm";
import { NewSessionForm } from "./forms";
import {
  busyLine,
  busyText,
  busyTitle,
  deleteText,
  dirLabel,
  foldLabel,
  holdsOwnFiles,
  sessionRows,
  showsSummary,
  stateLabel,
  summary,
  summaryText,
  type BusySession,
  type OpenMode,
  type Seen,
  type Workstream,
} from "./model";
import { deleteKey, focusOnMount, itemOf, menuKey, openMenu, wsPath } from "./ops";
import { CopyButton, SessionRow, StateDot } from "./session";

interface DeleteOpts {
  keepFiles: boolean;
}

// WorkstreamCard shows one workstream, its buttons and its sessions.
export function WorkstreamCard(props: {
  projectId: string;
  projectPath: string;
  ws: Workstream;
  seen: Seen;
  onSeen: (id: string) => void;
  canCreateSessions: boolean;
}) {
  const w = props.ws;
  const off = offlineReason.value;
  const path = wsPath(props.projectId, w.id);
  const [error, setError] = useState("");
  const [renaming, setRenaming] = useState(false);
  const [unfolded, setUnfolded] = useState(false);
  const [newSession, setNewSession] = useState(false);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState<{ opts: DeleteOpts; sessions: BusySession[] } | null>(null);
  const creating = w.effectiveState === "creating";
  const failed = !!w.createFailed;
  const sessions = w.sessions ?? [];
  const modes = w.openModes ?? [];

  const del = async (opts: DeleteOpts, force = false) => {
    setAsking(false);
    const a = await request("DELETE", path, { body: { keepFiles: opts.keepFiles, force }, fallback: "Delete failed." });
    if (a.ok) return setBusy(null);
    const body = a.body as { reason?: unknown; sessions?: unknown } | null;
    if (a.status === 409 && body?.reason === "sessionsRunning" && !force) {
      const list = Array.isArray(body.sessions) ? (body.sessions as BusySession[]).filter((s) => s && typeof s.id === "string") : [];
      return setBusy({ opts, sessions: list });
    }
    setBusy(null);
    setError(a.error);
  };

  const askDelete = () => {
    if (!settingsStore.settings.value.workstreams.confirmRemove && !holdsOwnFiles(w)) void del({ keepFiles: false });
    else setAsking(true);
  };

  const open = async (mode?: OpenMode) => {
    // Browsers allow a new window only during the click itself.
    const win = mode?.opensInBrowser ? window.open("", "_blank") : null;
    // The daemon answers {mode, data: {target, url?}}.
    const a = mode
      ? await request<{ data?: { url?: unknown } }>("POST", path + "/open-with", { body: { mode: mode.id }, fallback: "Open failed." })
      : await request<{ data?: { url?: unknown } }>("POST", path + "/open", { fallback: "Open failed." });
    const u = a.ok ? a.data?.data?.url : undefined;
    const url = typeof u === "string" ? u : "";
    if (win) {
      if (isWebURL(url)) {
        win.opener = null;
        win.location.href = url;
      } else {
        win.close();
        if (url) setError(refusedURL(url));
      }
    } else if (url) {
      const err = await openUrl(url);
      if (err) setError(err);
    }
    if (!a.ok) setError(a.error);
  };

  const runAction = (id: string) => {
    if (id !== "note") return;
    void request("POST", path + "/note", { fallback: "Could not open the note." }).then((a) => !a.ok && setError(a.error));
  };

  const rename = async (value: string, item: HTMLElement | null = null) => {
    const done = () => (item?.focus(), setRenaming(false));
    const name = value.trim();
    if (name === "" || name === w.name) return done();
    const a = await request("PATCH", path, { body: { name }, fallback: "Rename failed." });
    if (a.ok) return done();
    const fields = (a.body as { fields?: Record<string, string> } | null)?.fields;
    setError(fields?.["/name"] ?? a.error);
  };

  const dismiss = () =>
    void request("DELETE", path + "/status", { fallback: "Could not dismiss the message." }).then((a) => !a.ok && setError(a.error));

  const sessionTitle = creating
    ? "Available once the workstream is set up"
    : props.canCreateSessions
      ? "Start a new session"
      : "Not available for this provider";
  const defaultMode = modes.find((m) => m.default) ?? modes[0];
  const showMessage = !!w.statusMessage && w.runtimeState !== "error";

  const menu: MenuItem[] = [];
  if (!failed) {
    menu.push({ label: "Open", run: () => void open(defaultMode), mnemonic: "o" });
    for (const m of modes) menu.push({ label: "Open with " + m.label, run: () => void open(m) });
    menu.push({ label: "New session", run: () => setNewSession(true), disabled: creating || !props.canCreateSessions, mnemonic: "n" });
    if (!creating) menu.push({ label: "Rename", run: () => setRenaming(true), mnemonic: "r" });
    if (!creating) for (const x of w.actions ?? []) menu.push({ label: x.label, run: () => runAction(x.id) });
    if (showMessage) menu.push({ label: "Dismiss message", run: dismiss });
  }
  menu.push({ label: "Delete", run: askDelete, mnemonic: "d" });
  useItemCommands("Workstream", w.id, w.name, menu);
  useSessionStarter(w.id, w.name, !failed && !creating && props.canCreateSessions, () => setNewSession(true));

  const rows = sessionRows(sessions, unfolded);
  const parts = summary(sessions, props.seen);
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
        if (e.key === "F2" && !creating && !failed) (e.preventDefault(), setRenaming(true));
        else if (deleteKey(e)) (e.preventDefault(), askDelete());
        else if (menuKey(e)) (e.preventDefault(), openMenu(e.currentTarget, "More actions"));
        else if (e.key === "Enter" && !failed) (e.preventDefault(), void open(defaultMode));
      }}
    >
      <header class="ws-head">
        {renaming ? (
          <input
            aria-label="Workstream name"
            value={w.name}
            ref={focusOnMount}
            onKeyDown={(e) => {
              // The card takes the focus back from the input that goes.
              if (e.key === "Enter") void rename((e.target as HTMLInputElement).value, itemOf(e.currentTarget));
              else if (e.key === "Escape") (e.stopPropagation(), itemOf(e.currentTarget)?.focus(), setRenaming(false), setError(""));
            }}
          />
        ) : (
          <h3 title={w.name} onDblClick={() => !creating && !failed && setRenaming(true)}>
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
            <span title={w.workingDir}>{dirLabel(w.workingDir, props.projectPath)}</span>{" "}
            <CopyButton text={w.workingDir} label="Copy path" />
          </span>
        )}
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {w.folderMissing && <p class="warn">Its folder is gone. It is removed once its sessions end.</p>}
      {showMessage && (
        <p class="status-message">
          {w.statusMessage}{" "}
          <button type="button" title="Dismiss this message" aria-label="Dismiss this message" onClick={dismiss} disabled={!!off}>
            ×
          </button>
        </p>
      )}
      <div class="ws-buttons row">
        {!failed &&
          (modes.length > 0 ? (
            <SplitButton
              label="Open"
              title={off || "Open this workstream for interactive work"}
              disabled={!!off}
              run={() => void open(defaultMode)}
              items={modes.map((m) => ({ label: "Open with " + m.label, run: () => void open(m) }))}
              menuLabel="Open with"
              mnemonic="o"
            />
          ) : (
            <button type="button" title={off || "Open this workstream for interactive work"} data-mnemonic="o" disabled={!!off} onClick={() => void open()}>
              Open
            </button>
          ))}
        {!failed && (
          <button
            type="button"
            title={off || sessionTitle}
            data-mnemonic="n"
            disabled={!!off || creating || !props.canCreateSessions}
            onClick={() => setNewSession(true)}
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
              onClick={() => runAction(x.id)}
            >
              {x.id === "note" ? <StickyNote size={14} /> : x.label}
            </button>
          ))}
        <button type="button" title={off || "Delete this workstream"} aria-label="Delete this workstream" data-mnemonic="d" disabled={!!off} onClick={askDelete}>
          <Trash2 size={14} />
        </button>
        {!failed && <Menu label="⋯" ariaLabel="More actions" title={off || "More actions"} items={menu} disabled={!!off} />}
      </div>
      {newSession && (
        <InlineForm onClose={() => setNewSession(false)}>
          <NewSessionForm projectId={props.projectId} workstreamId={w.id} onDone={() => setNewSession(false)} />
        </InlineForm>
      )}
      {sessions.length === 0 && !failed && <p class="muted">No sessions yet.</p>}
      <div class="sessions">
        {rows.live.map((s) => (
          <SessionRow key={s.id} projectId={props.projectId} workstreamId={w.id} session={s} unseen={props.seen.get(s.id) === false} onSeen={props.onSeen} onError={setError} />
        ))}
        {rows.endedCount > 0 && <div class="divider muted">Ended · {rows.endedCount}</div>}
        {rows.ended.map((s) => (
          <SessionRow key={s.id} projectId={props.projectId} workstreamId={w.id} session={s} unseen={props.seen.get(s.id) === false} onSeen={props.onSeen} onError={setError} />
        ))}
        {(rows.hidden > 0 || unfolded) && rows.endedCount > 3 && (
          <button type="button" class="link" onClick={() => setUnfolded(!unfolded)}>
            {unfolded ? "Show fewer ended sessions" : foldLabel(rows.hidden)}
          </button>
        )}
      </div>
      {asking && (
        <Confirm
          title={`Delete "${w.name}"?`}
          ok="Delete"
          onOk={() => void del({ keepFiles: false })}
          onClose={() => setAsking(false)}
          extra={
            holdsOwnFiles(w) && (
              <button type="button" data-mnemonic="k" onClick={() => void del({ keepFiles: true })}>
                Keep files
              </button>
            )
          }
        >
          <p>{deleteText(w)}</p>
        </Confirm>
      )}
      {busy && (
        <Confirm title={busyTitle(w.name, busy.sessions.length)} ok="Stop and delete" cancelFirst onOk={() => void del(busy.opts, true)} onClose={() => setBusy(null)}>
          <p>{busyText(busy.sessions.length)}</p>
          <ul>
            {busy.sessions.map((s) => (
              <li key={s.id}>{busyLine(s)}</li>
            ))}
          </ul>
        </Confirm>
      )}
    </article>
  );
}
