import { useRef, useState } from "preact/hooks";
import { request } from "../api";
import { useItemCommands, useSessionStarter } from "../keys/listcmds";
import { isWebURL, openUrl, refusedURL } from "../openurl";
import { settingsStore } from "../settings/store";
import type { MenuItem } from "../ui/menu";
import { holdsOwnFiles, messageLine, type BusySession, type OpenMode, type Workstream } from "./model";
import type { Project } from "../state";
import { toastIfGone, wsPath } from "./ops";

// What a card shows and offers, from its workstream's state.
export interface CardFacts {
  w: Workstream;
  path: string;
  creating: boolean;
  failed: boolean;
  modes: OpenMode[];
  defaultMode: OpenMode | undefined;
  showMessage: boolean;
  // A workstream in error keeps its message (why it failed) until it goes;
  // only other messages can be dismissed.
  canDismiss: boolean;
}

export function cardFacts(projectId: string, w: Workstream): CardFacts {
  const modes = w.openModes ?? [];
  return {
    w,
    path: wsPath(projectId, w.id),
    creating: w.effectiveState === "creating",
    failed: !!w.createFailed,
    modes,
    defaultMode: modes.find((m) => m.default) ?? modes[0],
    showMessage: messageLine(w) !== "none",
    canDismiss: messageLine(w) === "dismissable",
  };
}

export interface DeleteOpts {
  keepFiles: boolean;
}

// A delete refused while sessions run, to ask again with them listed.
export interface Busy {
  opts: DeleteOpts;
  sessions: BusySession[];
}

export type WorkstreamDelete = ReturnType<typeof useWorkstreamDelete>;

// useWorkstreamDelete deletes a workstream: it asks first when the settings
// say so or the workstream holds files of its own, and asks again to stop
// the sessions that still run.
export function useWorkstreamDelete(f: CardFacts, setError: (text: string) => void) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState<Busy | null>(null);

  const del = async (opts: DeleteOpts, force = false) => {
    setAsking(false);
    const a = await request("DELETE", f.path, { body: { keepFiles: opts.keepFiles, force }, fallback: "Delete failed." });
    if (a.ok) return setBusy(null);
    const body = a.body as { reason?: unknown; sessions?: unknown } | null;
    if (a.status === 409 && body?.reason === "sessionsRunning" && !force) {
      const list = Array.isArray(body.sessions) ? (body.sessions as BusySession[]).filter((s) => s && typeof s.id === "string") : [];
      return setBusy({ opts, sessions: list });
    }
    setBusy(null);
    const gone = (list: Project[] | null) => !!list && !list.some((p) => (p.workstreams ?? []).some((w) => w.id === f.w.id));
    toastIfGone(gone, `Workstream "${f.w.name}"`, a.error);
    setError(a.error);
  };

  const askDelete = () => {
    if (!settingsStore.settings.value.workstreams.confirmRemove && !holdsOwnFiles(f.w)) void del({ keepFiles: false });
    else setAsking(true);
  };

  return { asking, closeAsking: () => setAsking(false), busy, closeBusy: () => setBusy(null), del, askDelete };
}

export type WorkstreamActions = ReturnType<typeof useWorkstreamActions>;

// useWorkstreamActions holds a card's requests other than deletion: open, the
// provider's actions, dismissing the status message, and renaming.
// Failures go to the card's error line.
export function useWorkstreamActions(f: CardFacts, setError: (text: string) => void) {
  const path = f.path;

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

  const dismiss = () =>
    void request("DELETE", path + "/status", { fallback: "Could not dismiss the message." }).then((a) => !a.ok && setError(a.error));

  return { open, runAction, dismiss, ...useWorkstreamRename(f, setError) };
}

// useWorkstreamRename holds a card's renaming. A refused name keeps the
// input open, with the reason; the card's item takes the focus back from
// an input that goes.
function useWorkstreamRename(f: CardFacts, setError: (text: string) => void) {
  const [renaming, setRenaming] = useState(false);
  // The input stays until the answer: a second Enter meanwhile sends nothing.
  const sending = useRef(false);
  const rename = async (value: string, item: HTMLElement | null = null) => {
    if (sending.current) return;
    const done = () => (item?.focus(), setRenaming(false));
    const name = value.trim();
    if (name === "" || name === f.w.name) return done();
    sending.current = true;
    const a = await request("PATCH", f.path, { body: { name }, fallback: "Rename failed." }).finally(() => (sending.current = false));
    if (a.ok) return done();
    const fields = (a.body as { fields?: Record<string, string> } | null)?.fields;
    setError(fields?.["/name"] ?? a.error);
  };
  return { renaming, setRenaming, rename };
}

// useWorkstreamMenu is a card's "More actions" menu, also offered as
// commands while the card is the current item, with its new session.
export function useWorkstreamMenu(
  f: CardFacts,
  a: WorkstreamActions,
  askDelete: () => void,
  canCreateSessions: boolean,
  startSession: () => void,
): MenuItem[] {
  const { w, creating, failed } = f;
  const menu: MenuItem[] = [];
  if (!failed) {
    menu.push({ label: "Open", run: () => void a.open(f.defaultMode), mnemonic: "o" });
    for (const m of f.modes) menu.push({ label: "Open with " + m.label, run: () => void a.open(m) });
    menu.push({ label: "New session", run: startSession, disabled: creating || !canCreateSessions, mnemonic: "n" });
    if (!creating) menu.push({ label: "Rename", run: () => a.setRenaming(true), mnemonic: "r" });
    if (!creating) for (const x of w.actions ?? []) menu.push({ label: x.label, run: () => a.runAction(x.id) });
    if (f.canDismiss) menu.push({ label: "Dismiss message", run: a.dismiss });
  }
  menu.push({ label: "Delete", run: askDelete, mnemonic: "d" });
  useItemCommands("Workstream", w.id, w.name, menu);
  useSessionStarter(w.id, w.name, !failed && !creating && canCreateSessions, startSession);
  return menu;
}
