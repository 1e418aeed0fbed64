import { useSignal } from "@preact/signals";
import { Component } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { request } from "../api";
import { settingsStore } from "../settings/store";
import { offlineReason } from "../state";
import { useItemCommands } from "../keys/listcmds";
import { Menu, type MenuItem } from "../ui/menu";
import {
  dotOf,
  emptyBoxKeys,
  endedLabel,
  isTerminal,
  previewLines,
  previewTail,
  shownState,
  stateLabel,
  type Session,
} from "./model";
import { deepEqual } from "../schema/model";
import { Confirm } from "./confirm";
import { deleteKey, focusOnMount, itemOf, menuKey, openMenu, providerCaps, sessionPath } from "./ops";
import { RestartDialog, type LaunchConfig } from "./restart";
import { expandRequest } from "./reveal";

export function StateDot(props: { state: string; still?: boolean }) {
  return (
    <span
      class={`dot dot-${dotOf(props.state)} sd-${props.state}${props.still ? " still" : ""}`}
      title={stateLabel(props.state)}
      aria-hidden="true"
    >
      {dotOf(props.state) === "error" ? "!" : ""}
    </span>
  );
}

export function CopyButton(props: { text: string; label: string }) {
  const done = useSignal(false);
  return (
    <button
      type="button"
      class="copy"
      title={props.label}
      aria-label={props.label}
      onClick={() => void navigator.clipboard?.writeText(props.text).then(() => (done.value = true), () => {})}
    >
      {done.value ? "Copied" : "Copy"}
    </button>
  );
}

// A clock that ticks every 10 seconds for relative end times.
function useNow(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 10000);
    return () => clearInterval(t);
  }, []);
  return now;
}

interface Asking {
  title: string;
  text: string;
  ok: string;
  run: () => void;
}

interface RowProps {
  projectId: string;
  workstreamId: string;
  session: Session;
  unseen: boolean;
  onSeen: (id: string) => void;
  onError: (text: string) => void;
}

// Every state event brings new objects for every session; a row redraws
// only when its session's content or its seen flag changed. (A class of its
// own: the compat layer's memo would hook every element of the app.)
export class SessionRow extends Component<RowProps> {
  shouldComponentUpdate(b: RowProps): boolean {
    const a = this.props;
    return !(
      a.projectId === b.projectId &&
      a.workstreamId === b.workstreamId &&
      a.unseen === b.unseen &&
      a.onSeen === b.onSeen &&
      a.onError === b.onError &&
      deepEqual(a.session, b.session)
    );
  }
  render(props: RowProps) {
    return <SessionRowView {...props} />;
  }
}

function SessionRowView(props: RowProps) {
  const s = props.session;
  const now = useNow();
  const [open, setOpen] = useState(false);
  const expandAsked = expandRequest.value === props.session.id;
  useEffect(() => {
    if (!expandAsked) return;
    expandRequest.value = null;
    setOpen(true);
  }, [expandAsked]);
  const [renaming, setRenaming] = useState(false);
  const [renameWarn, setRenameWarn] = useState("");
  const [text, setText] = useState("");
  const [confirm, setConfirm] = useState<Asking | null>(null);
  const [launch, setLaunch] = useState<LaunchConfig | null>(null);
  const [loadingLaunch, setLoadingLaunch] = useState(false);
  const outRef = useRef<HTMLPreElement>(null);
  const atBottom = useRef(true);
  const off = offlineReason.value;
  const path = sessionPath(props.projectId, props.workstreamId, s.id);
  const caps = s.capabilities ?? {};
  const pcaps = providerCaps.value[s.provider ?? ""] ?? {};
  const state = s.state ?? "unknown";
  const shown = s.ended ? "ended" : shownState(s, props.unseen);
  const title = s.title || s.id;
  const starting = state === "starting";
  const terminal = isTerminal(state);
  const active = !starting && !terminal;
  const startStop = pcaps.sessionStartStop === true;
  const live = caps.live !== false;
  const canSend = live && pcaps.oneOffPrompt === true && active;

  const act = async (method: string, sub: string, body?: unknown, fallback = "Action failed.") => {
    const a = await request(method, path + sub, { body, fallback });
    if (!a.ok) props.onError(a.error);
    return a.ok;
  };

  const toggle = () => {
    if (!open && shown === "done") props.onSeen(s.id);
    setOpen(!open);
  };

  const openSession = () => {
    props.onSeen(s.id);
    void act("POST", "/open", { mode: "terminal" }, "Open failed.");
  };

  const rename = async (value: string) => {
    setRenaming(false);
    const t = value.trim();
    if (t === (s.title ?? "")) return;
    const a = t === "" ? await request("DELETE", path + "/title", { fallback: "Rename failed." }) : await request("PATCH", path, { body: { title: t }, fallback: "Rename failed." });
    setRenameWarn(a.ok ? "" : a.error);
  };

  const stop = () => {
    if (starting && s.placeholder)
      setConfirm({
        title: `Stop starting "${title}"?`,
        text: "Its startup is cancelled, and the session goes.",
        ok: "Stop",
        run: () => void act("DELETE", ""),
      });
    else if (caps.stopWarning) setConfirm({ title: `Stop "${title}"?`, text: caps.stopWarning, ok: "Stop", run: () => void act("POST", "/stop") });
    else void act("POST", "/stop");
  };

  const remove = () => {
    if (state === "error") return void act("DELETE", "");
    const warn = !terminal && caps.stopWarning ? " " + caps.stopWarning : "";
    setConfirm({ title: `Delete "${title}"?`, text: "This will delete the session from the workstream." + warn, ok: "Delete", run: () => void act("DELETE", "") });
  };

  useEffect(() => {
    const el = outRef.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  });

  const items: MenuItem[] = [];
  if (!s.ended) items.push({ label: "Open", run: openSession, disabled: !active, mnemonic: "o" });
  if (s.ended && startStop) items.push({ label: "Continue", run: () => void act("POST", "/start"), mnemonic: "s" });
  else if ((startStop && active) || (starting && s.placeholder)) items.push({ label: "Stop", run: stop, mnemonic: "s" });
  if (caps.takeOver && s.restartable)
    items.push({
      label: "Restart in Tessavine",
      run: () =>
        setConfirm({
          title: `Restart "${title}" in Tessavine?`,
          text: caps.takeOverWarning ?? "",
          ok: "Restart",
          run: () => void act("POST", "/restart", {}, "Restart failed."),
        }),
    });
  if (s.restartable)
    items.push({
      label: "Restart with settings…",
      disabled: loadingLaunch,
      run: () => {
        setLoadingLaunch(true);
        void request<LaunchConfig>("GET", path + "/launch-config", { fallback: "Could not load the session settings." }).then((a) => {
          setLoadingLaunch(false);
          if (a.ok && a.data && typeof a.data === "object") setLaunch(a.data);
          else if (!a.ok) props.onError(a.error);
        });
      },
    });
  items.push({ label: "Rename", run: () => setRenaming(true), mnemonic: "r" });
  items.push({ label: open ? "Hide details" : "Show details", run: toggle });
  items.push({ label: "Delete", run: remove, mnemonic: "d" });
  useItemCommands("Session", s.id, title, items);

  const n = settingsStore.settings.value.sessions.previewLines;
  return (
    <div
      class={`session-row row-${shown}`}
      data-id={s.id}
      data-placeholder-id={s.placeholderId}
      data-nav="session"
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === "ArrowRight" && !open) (e.preventDefault(), toggle());
        else if (e.key === "ArrowLeft" && open) (e.preventDefault(), setOpen(false));
        else if (e.key === "F2") (e.preventDefault(), setRenaming(true));
        else if (e.key === "Enter") (e.preventDefault(), s.ended ? toggle() : openSession());
        else if (deleteKey(e)) (e.preventDefault(), remove());
        else if (menuKey(e)) (e.preventDefault(), openMenu(e.currentTarget, "Session actions"));
      }}
    >
      <div class="session-line">
        <button type="button" class="caret" aria-expanded={open} aria-label={open ? "Hide details" : "Show details"} onClick={toggle}>
          ›
        </button>
        <StateDot state={shown} />
        {renaming ? (
          <input
            aria-label="Session name"
            placeholder="Clear to use the default name"
            value={s.title ?? ""}
            ref={focusOnMount}
            onKeyDown={(e) => {
              // The row takes the focus back from the input that goes.
              if (e.key === "Enter") {
                const v = (e.target as HTMLInputElement).value;
                itemOf(e.currentTarget)?.focus();
                void rename(v);
              } else if (e.key === "Escape") (e.stopPropagation(), itemOf(e.currentTarget)?.focus(), setRenaming(false));
            }}
            onBlur={() => setRenaming(false)}
          />
        ) : (
          <span class="session-title" title={title} onDblClick={() => setRenaming(true)} onClick={toggle}>
            {title}
          </span>
        )}
        {s.agent && <span class="muted agent">{s.agent}</span>}
        <span
          class={"state-label" + (shown === "running" || shown === "idle" ? " visually-hidden" : "")}
          title={s.ended && s.endedAt ? new Date(s.endedAt).toLocaleString() : undefined}
        >
          {s.ended ? endedLabel(s, now) : stateLabel(shown)}
        </span>
        <span class="session-buttons">
          {!s.ended && (
            <button
              type="button"
              disabled={!!off || !active}
              data-mnemonic="o"
              title={off || (!active ? "Session is not running" : caps.opensIn === "ide" ? "Open this session in its IDE" : "Open a terminal attached to this session")}
              onClick={openSession}
            >
              Open
            </button>
          )}
          <Menu label="⋯" ariaLabel="Session actions" items={items} disabled={!!off} title={off || undefined} />
        </span>
      </div>
      {!s.ended && s.preview && <div class="preview-tail muted">{previewTail(s.preview)}</div>}
      {renameWarn && <p class="error" role="alert">{renameWarn}</p>}
      {/* A failed start, or an agent that ended with a failure, says why. */}
      {s.error && <p class="error">{s.error}</p>}
      {caps.note && <p class="muted">{caps.note}</p>}
      {s.outdatedSettings && s.outdatedSettings.length > 0 && (
        <p class="muted">
          Settings changed since it started: {s.outdatedSettings.join(", ")}.
          {s.restartable ? " Restart it with settings to apply them." : ""}
        </p>
      )}
      {open && (
        <div class="session-details">
          {s.details && s.details.length > 0 && (
            <dl>
              {s.details.map((d) => (
                <div key={d.label} class="detail">
                  <dt>{d.label}</dt>
                  <dd>
                    {d.value} <CopyButton text={d.value} label={"Copy " + d.label.toLowerCase()} />
                  </dd>
                </div>
              ))}
            </dl>
          )}
          <h4>Session output</h4>
          {s.preview ? (
            <pre
              class="session-output"
              ref={outRef}
              onScroll={(e) => {
                const el = e.currentTarget;
                atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
              }}
            >
              {starting || state === "error" ? s.preview : previewLines(s.preview, n)}
            </pre>
          ) : (
            <p class="muted">{starting ? "Starting…" : "No output captured yet."}</p>
          )}
        </div>
      )}
      {canSend && (
        <form
          class="send-text row"
          onSubmit={(e) => {
            e.preventDefault();
            const t = text.trim();
            if (!t) return;
            void act("POST", "/prompt", { text: t }, "Send failed.").then((ok) => ok && setText(""));
          }}
        >
          <input
            aria-label="Send text to the session…"
            placeholder="Send text to the session…"
            value={text}
            disabled={!!off}
            onInput={(e) => setText((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              const key = emptyBoxKeys[e.key];
              if (text === "" && key) {
                e.preventDefault();
                e.stopPropagation();
                void act("POST", "/key", { key }, "Key send failed.");
              }
            }}
          />
          <button type="submit" disabled={!!off}>
            Send
          </button>
          {text === "" && <span class="muted hint">Empty box: ↑ ↓ navigate · Enter selects · Esc cancels</span>}
        </form>
      )}
      {launch && <RestartDialog path={path} title={title} launch={launch} takeOverWarning={caps.takeOverWarning} onClose={() => setLaunch(null)} />}
      {confirm && (
        <Confirm
          title={confirm.title}
          ok={confirm.ok}
          cancelFirst
          onClose={() => setConfirm(null)}
          onOk={() => {
            confirm.run();
            setConfirm(null);
          }}
        >
          {confirm.text && <p>{confirm.text}</p>}
        </Confirm>
      )}
    </div>
  );
}
