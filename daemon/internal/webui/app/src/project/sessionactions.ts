import { useState } from "preact/hooks";
import { request } from "../api";
import { useItemCommands } from "../keys/listcmds";
import type { MenuItem } from "../ui/menu";
import { isTerminal, shownState, type Session, type SessionCaps } from "./model";
import { providerCaps, sessionPath } from "./ops";
import type { LaunchConfig } from "./restart";

// SessionOutcome is how an action on a session went: the session as it was
// when asked, and the error when it failed.
export interface SessionOutcome {
  session: Session;
  error?: string;
}

export interface RowProps {
  projectId: string;
  workstreamId: string;
  session: Session;
  unseen: boolean;
  onSeen: (id: string) => void;
  onOutcome: (o: SessionOutcome) => void;
}

// What a row shows and offers: the state it shows, and what the session
// and its provider allow in that state.
export interface RowFacts {
  s: Session;
  path: string;
  caps: SessionCaps;
  state: string;
  shown: string;
  title: string;
  starting: boolean;
  terminal: boolean;
  active: boolean;
  startStop: boolean;
  canSend: boolean;
}

export function rowFacts(props: RowProps): RowFacts {
  const s = props.session;
  const caps = s.capabilities ?? {};
  const pcaps = providerCaps.value[s.provider ?? ""] ?? {};
  const state = s.state ?? "unknown";
  const starting = state === "starting";
  // A session being stopped takes nothing until its stop has ended.
  const stopping = state === "stopping";
  const terminal = isTerminal(state);
  const active = !starting && !stopping && !terminal;
  const live = caps.live !== false;
  return {
    s,
    path: sessionPath(props.projectId, props.workstreamId, s.id),
    caps,
    state,
    shown: s.ended ? "ended" : shownState(s, props.unseen),
    title: s.title || s.id,
    starting,
    terminal,
    active,
    startStop: pcaps.sessionStartStop === true,
    canSend: live && pcaps.oneOffPrompt === true && active,
  };
}

// A question asked before an action that stops or replaces a session.
export interface Asking {
  title: string;
  text: string;
  ok: string;
  run: () => void;
}

export type SessionActions = ReturnType<typeof useSessionActions>;

// useSessionActions is everything a row can ask of its session. Outcomes
// go to the card, whose error line shows a failure until its cause has
// gone; a failed rename warns in the row.
export function useSessionActions(props: RowProps, f: RowFacts) {
  const requests = sessionRequests(props, f);
  return {
    ...requests,
    ...useSessionQuestions(f, requests.act),
    ...useSessionRename(f),
    ...useRestartSettings(props, f),
  };
}

type Act = (method: string, sub: string, body?: unknown, fallback?: string) => Promise<boolean>;

// sessionRequests are the requests a row sends without asking first.
function sessionRequests(props: RowProps, f: RowFacts) {
  const act: Act = async (method, sub, body, fallback = "Action failed.") => {
    const a = await request(method, f.path + sub, { body, fallback });
    props.onOutcome(a.ok ? { session: f.s } : { session: f.s, error: a.error });
    return a.ok;
  };
  const openSession = () => {
    props.onSeen(f.s.id);
    void act("POST", "/open", { mode: "terminal" }, "Open failed.");
  };
  const start = () => void act("POST", "/start");
  const send = (text: string) => act("POST", "/prompt", { text }, "Send failed.");
  const sendKey = (key: string) => void act("POST", "/key", { key }, "Key send failed.");
  return { act, openSession, start, send, sendKey };
}

// useSessionQuestions holds the actions that may ask before they stop,
// delete or take over a session, and the question shown.
function useSessionQuestions(f: RowFacts, act: Act) {
  const { s, caps, title } = f;
  const [asking, setAsking] = useState<Asking | null>(null);

  // A placeholder still starting is deleted: that cancels its startup.
  const stop = () => {
    if (f.starting && s.placeholder)
      setAsking({
        title: `Stop starting "${title}"?`,
        text: "Its startup is cancelled, and the session goes.",
        ok: "Stop",
        run: () => void act("DELETE", ""),
      });
    else if (caps.stopWarning) setAsking({ title: `Stop "${title}"?`, text: caps.stopWarning, ok: "Stop", run: () => void act("POST", "/stop") });
    else void act("POST", "/stop");
  };

  const remove = () => {
    if (f.state === "error") return void act("DELETE", "");
    const warn = !f.terminal && caps.stopWarning ? " " + caps.stopWarning : "";
    setAsking({ title: `Delete "${title}"?`, text: "This will delete the session from the workstream." + warn, ok: "Delete", run: () => void act("DELETE", "") });
  };

  const askTakeOver = () =>
    setAsking({
      title: `Restart "${title}" in Tessavine?`,
      text: caps.takeOverWarning ?? "",
      ok: "Restart",
      run: () => void act("POST", "/restart", {}, "Restart failed."),
    });

  return { asking, closeAsking: () => setAsking(null), stop, remove, askTakeOver };
}

// useSessionRename holds a row's renaming; an empty name goes back to the
// default one.
function useSessionRename(f: RowFacts) {
  const [renaming, setRenaming] = useState(false);
  const [renameWarn, setRenameWarn] = useState("");
  const rename = async (value: string) => {
    setRenaming(false);
    const t = value.trim();
    if (t === (f.s.title ?? "")) return;
    const a =
      t === ""
        ? await request("DELETE", f.path + "/title", { fallback: "Rename failed." })
        : await request("PATCH", f.path, { body: { title: t }, fallback: "Rename failed." });
    setRenameWarn(a.ok ? "" : a.error);
  };
  return { renaming, setRenaming, renameWarn, rename };
}

// useRestartSettings loads a session's launch settings; the restart
// dialog opens once they are here.
function useRestartSettings(props: RowProps, f: RowFacts) {
  const [launch, setLaunch] = useState<LaunchConfig | null>(null);
  const [loadingLaunch, setLoadingLaunch] = useState(false);
  const loadLaunch = () => {
    setLoadingLaunch(true);
    void request<LaunchConfig>("GET", f.path + "/launch-config", { fallback: "Could not load the session settings." }).then((a) => {
      setLoadingLaunch(false);
      if (a.ok && a.data && typeof a.data === "object") setLaunch(a.data);
      else if (!a.ok) props.onOutcome({ session: f.s, error: a.error });
    });
  };
  return { launch, closeLaunch: () => setLaunch(null), loadingLaunch, loadLaunch };
}

// useSessionMenu is a row's actions menu, also offered as commands while
// the row is the current item.
export function useSessionMenu(f: RowFacts, a: SessionActions, details: { open: boolean; toggle: () => void }): MenuItem[] {
  const s = f.s;
  const items: MenuItem[] = [];
  if (!s.ended) items.push({ label: "Open", run: a.openSession, disabled: !f.active, mnemonic: "o" });
  if (s.ended && f.startStop) items.push({ label: "Continue", run: a.start, mnemonic: "s" });
  else if ((f.startStop && f.active) || (f.starting && s.placeholder)) items.push({ label: "Stop", run: a.stop, mnemonic: "s" });
  if (f.caps.takeOver && s.restartable) items.push({ label: "Restart in Tessavine", run: a.askTakeOver });
  if (s.restartable) items.push({ label: "Restart with settings…", disabled: a.loadingLaunch, run: a.loadLaunch });
  items.push({ label: "Rename", run: () => a.setRenaming(true), mnemonic: "r" });
  items.push({ label: details.open ? "Hide details" : "Show details", run: details.toggle });
  items.push({ label: "Delete", run: a.remove, mnemonic: "d" });
  useItemCommands("Session", s.id, f.title, items);
  return items;
}
