import { useSignal } from "@preact/signals";
import { Component } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { settingsStore } from "../settings/store";
import { offlineReason } from "../state";
import { Menu, type MenuItem } from "../ui/menu";
import { dotOf, emptyBoxKeys, endedLabel, previewLines, previewTail, stateLabel } from "./model";
import { deepEqual } from "../schema/model";
import { Confirm } from "./confirm";
import { deleteKey, focusOnMount, itemOf, menuKey, openMenu } from "./ops";
import { RestartDialog } from "./restart";
import { expandRequest } from "./reveal";
import { rowFacts, useSessionActions, useSessionMenu, type Asking, type RowFacts, type RowProps, type SessionActions } from "./sessionactions";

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
      a.onOutcome === b.onOutcome &&
      deepEqual(a.session, b.session)
    );
  }
  render(props: RowProps) {
    return <SessionRowView {...props} />;
  }
}

// useDetails is whether a row's details are open; a reveal request for the
// session opens them, and opening a done session marks it seen.
function useDetails(props: RowProps, shown: string) {
  const [open, setOpen] = useState(false);
  const id = props.session.id;
  const expandAsked = expandRequest.value === id;
  useEffect(() => {
    if (!expandAsked) return;
    expandRequest.value = null;
    setOpen(true);
  }, [expandAsked]);
  const toggle = () => {
    if (!open && shown === "done") props.onSeen(id);
    setOpen(!open);
  };
  return { open, toggle, close: () => setOpen(false) };
}

// useOutputFollow keeps the shown output scrolled to its end while the
// reader has not scrolled away from it.
function useOutputFollow() {
  const ref = useRef<HTMLPreElement>(null);
  const atBottom = useRef(true);
  useEffect(() => {
    const el = ref.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  });
  const onScroll = (e: { currentTarget: HTMLPreElement }) => {
    const el = e.currentTarget;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
  };
  return { ref, onScroll };
}

type OutputFollow = ReturnType<typeof useOutputFollow>;

function SessionRowView(props: RowProps) {
  const f = rowFacts(props);
  const s = f.s;
  const now = useNow();
  const details = useDetails(props, f.shown);
  const follow = useOutputFollow();
  const [text, setText] = useState("");
  const a = useSessionActions(props, f);
  const items = useSessionMenu(f, a, details);
  const off = offlineReason.value;
  const n = settingsStore.settings.value.sessions.previewLines;
  return (
    <div
      class={`session-row row-${f.shown}`}
      data-id={s.id}
      data-placeholder-id={s.placeholderId}
      data-nav="session"
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === "ArrowRight" && !details.open) (e.preventDefault(), details.toggle());
        else if (e.key === "ArrowLeft" && details.open) (e.preventDefault(), details.close());
        else if (e.key === "F2") (e.preventDefault(), a.setRenaming(true));
        else if (e.key === "Enter") (e.preventDefault(), s.ended ? details.toggle() : a.openSession());
        else if (deleteKey(e)) (e.preventDefault(), a.remove());
        else if (menuKey(e)) (e.preventDefault(), openMenu(e.currentTarget, "Session actions"));
      }}
    >
      <SessionLine f={f} a={a} details={details} items={items} now={now} off={off} />
      <RowNotes f={f} renameWarn={a.renameWarn} />
      {details.open && <SessionDetails f={f} follow={follow} previewLines={n} />}
      {f.canSend && <SendText text={text} setText={setText} off={off} a={a} />}
      {a.launch && <RestartDialog path={f.path} title={f.title} launch={a.launch} takeOverWarning={f.caps.takeOverWarning} onClose={a.closeLaunch} />}
      {a.asking && <AskDialog asking={a.asking} onClose={a.closeAsking} />}
    </div>
  );
}

// SessionLine is a row's first line: its state, name, agent and buttons.
function SessionLine(props: {
  f: RowFacts;
  a: SessionActions;
  details: { open: boolean; toggle: () => void };
  items: MenuItem[];
  now: number;
  off: string;
}) {
  const { f, a, details, off } = props;
  const s = f.s;
  return (
    <div class="session-line">
      <button type="button" class="caret" aria-expanded={details.open} aria-label={details.open ? "Hide details" : "Show details"} onClick={details.toggle}>
        ›
      </button>
      <StateDot state={f.shown} />
      <SessionName f={f} a={a} toggle={details.toggle} />
      {s.agent && <span class="muted agent">{s.agent}</span>}
      <span
        class={"state-label" + (f.shown === "running" || f.shown === "idle" ? " visually-hidden" : "")}
        title={s.ended && s.endedAt ? new Date(s.endedAt).toLocaleString() : undefined}
      >
        {s.ended ? endedLabel(s, props.now) : stateLabel(f.shown)}
      </span>
      <span class="session-buttons">
        {!s.ended && (
          <button
            type="button"
            disabled={!!off || !f.active}
            data-mnemonic="o"
            title={off || (!f.active ? "Session is not running" : f.caps.opensIn === "ide" ? "Open this session in its IDE" : "Open a terminal attached to this session")}
            onClick={a.openSession}
          >
            Open
          </button>
        )}
        <Menu label="⋯" ariaLabel="Session actions" items={props.items} disabled={!!off} title={off || undefined} />
      </span>
    </div>
  );
}

// SessionName is a row's title, or the input that renames the session.
function SessionName(props: { f: RowFacts; a: SessionActions; toggle: () => void }) {
  const { f, a } = props;
  if (!a.renaming)
    return (
      <span class="session-title" title={f.title} onDblClick={() => a.setRenaming(true)} onClick={props.toggle}>
        {f.title}
      </span>
    );
  return (
    <input
      aria-label="Session name"
      placeholder="Clear to use the default name"
      defaultValue={f.s.title ?? ""}
      ref={focusOnMount}
      onKeyDown={(e) => {
        // The row takes the focus back from the input that goes.
        if (e.key === "Enter") {
          const v = (e.target as HTMLInputElement).value;
          itemOf(e.currentTarget)?.focus();
          void a.rename(v);
        } else if (e.key === "Escape") (e.stopPropagation(), itemOf(e.currentTarget)?.focus(), a.setRenaming(false));
      }}
      onBlur={() => a.setRenaming(false)}
    />
  );
}

// RowNotes are the lines under a row's first line, each shown when it has
// something to say.
function RowNotes(props: { f: RowFacts; renameWarn: string }) {
  const { s, caps } = props.f;
  return (
    <>
      {!s.ended && s.preview && <div class="preview-tail muted">{previewTail(s.preview)}</div>}
      {props.renameWarn && <p class="error" role="alert">{props.renameWarn}</p>}
      {/* A failed start, or an agent that ended with a failure, says why. */}
      {s.error && <p class="error">{s.error}</p>}
      {caps.note && <p class="muted">{caps.note}</p>}
      {s.outdatedSettings && s.outdatedSettings.length > 0 && (
        <p class="muted">
          Settings changed since it started: {s.outdatedSettings.join(", ")}.
          {s.restartable ? " Restart it with settings to apply them." : ""}
        </p>
      )}
    </>
  );
}

// SessionDetails lists a session's details and its latest output: all of
// it while it starts or after an error, else the last previewLines lines.
function SessionDetails(props: { f: RowFacts; follow: OutputFollow; previewLines: number }) {
  const { s, starting, state } = props.f;
  return (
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
        <pre class="session-output" ref={props.follow.ref} onScroll={props.follow.onScroll}>
          {starting || state === "error" ? s.preview : previewLines(s.preview, props.previewLines)}
        </pre>
      ) : (
        <p class="muted">{starting ? "Starting…" : "No output captured yet."}</p>
      )}
    </div>
  );
}

// SendText sends a line of text to the session; keys pressed in the empty
// box go to the session as they are.
function SendText(props: { text: string; setText: (t: string) => void; off: string; a: SessionActions }) {
  const { text, setText, off, a } = props;
  return (
    <form
      class="send-text row"
      onSubmit={(e) => {
        e.preventDefault();
        const t = text.trim();
        if (!t) return;
        void a.send(t).then((ok) => ok && setText(""));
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
            a.sendKey(key);
          }
        }}
      />
      <button type="submit" disabled={!!off}>
        Send
      </button>
      {text === "" && <span class="muted hint">Empty box: ↑ ↓ navigate · Enter selects · Esc cancels</span>}
    </form>
  );
}

// AskDialog asks a row's question; the action runs on its OK.
function AskDialog(props: { asking: Asking; onClose: () => void }) {
  const q = props.asking;
  return (
    <Confirm
      title={q.title}
      ok={q.ok}
      cancelFirst
      onClose={props.onClose}
      onOk={() => {
        q.run();
        props.onClose();
      }}
    >
      {q.text && <p>{q.text}</p>}
    </Confirm>
  );
}
