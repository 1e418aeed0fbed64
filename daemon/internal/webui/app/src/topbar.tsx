import { useSignal } from "@preact/signals";
import { Moon, Settings as SettingsIcon, Sun } from "lucide-preact";
import { request, unreachable } from "./api";
import { connection, connectionText, connectionTitle } from "./connection";
import { navigate, route } from "./route";
import { offlineReason, version } from "./state";
import { resolvedTheme, setTheme } from "./theme";
import { Dialog } from "./ui/dialog";

export interface UpdateFailure {
  reason: string;
  retryable: boolean;
}

// updateOutcome reads the answer of POST /api/update.
export function updateOutcome(status: number, body: unknown): { version: string } | UpdateFailure {
  const b = (typeof body === "object" && body !== null ? body : {}) as { updated?: unknown; version?: unknown; error?: unknown };
  if (status === 0) return { reason: unreachable, retryable: true };
  if (status >= 200 && status < 300) {
    if (b.updated === true && typeof b.version === "string") return { version: b.version };
    return { version: "" };
  }
  const reason = typeof b.error === "string" && b.error ? b.error : `daemon responded with ${status}`;
  return { reason, retryable: status !== 409 && status !== 503 };
}

export function versionText(): string {
  const v = version.value;
  const c = connection.value;
  if (c !== "connected") return connectionText(c, null);
  return connectionText(c, v?.current ?? null) + (v?.channel === "rolling" ? " (rolling)" : "");
}

function UpdateControl() {
  const busy = useSignal(false);
  const failure = useSignal<UpdateFailure | null>(null);
  const details = useSignal(false);
  const copied = useSignal(false);
  const v = version.value;
  if (!v?.updateAvailable) return null;
  const off = offlineReason.value;
  const run = async () => {
    busy.value = true;
    failure.value = null;
    const a = await request("POST", "/api/update");
    busy.value = false;
    const out = updateOutcome(a.status, a.ok ? a.data : a.body);
    if ("version" in out) {
      if (out.version) version.value = { ...version.value, current: out.version, latest: out.version, updateAvailable: false };
    } else failure.value = out;
  };
  const f = failure.value;
  return (
    <span class="update">
      {(!f || f.retryable) && (
        <button type="button" class="primary" disabled={busy.value || !!off} title={off || undefined} onClick={run}>
          {busy.value ? "Updating…" : f ? "Update failed — retry" : `Update to ${v.latest ?? ""}`}
        </button>
      )}
      {f && (
        <button type="button" onClick={() => ((details.value = true), (copied.value = false))}>
          {f.retryable ? "Details" : "Update needs manual steps"}
        </button>
      )}
      {f && details.value && (
        <Dialog
          title="Update failed"
          onClose={() => (details.value = false)}
          footer={
            <>
              <button
                type="button"
                onClick={() => void navigator.clipboard?.writeText(f.reason).then(() => (copied.value = true), () => {})}
              >
                {copied.value ? "Copied" : "Copy"}
              </button>
              <button type="button" onClick={() => (details.value = false)}>
                Close
              </button>
            </>
          }
        >
          <p class="reason">{f.reason}</p>
        </Dialog>
      )}
    </span>
  );
}

export function TopBar() {
  const c = connection.value;
  const light = resolvedTheme.value === "light";
  const other = light ? "dark" : "light";
  const onSettings = route.value.name === "settings";
  return (
    <header class="topbar">
      <span class="brand">Tessavine</span>
      <span class="status">
        <span class={"dot dot-" + c} title={connectionTitle(c)} role="img" aria-label={connectionTitle(c)} />
        <span class="status-text">{versionText()}</span>
      </span>
      <UpdateControl />
      <span class="spacer" />
      <button
        type="button"
        class="icon"
        aria-label={`Switch to ${other} theme`}
        title={`Switch to ${other} theme`}
        onClick={() => setTheme(other)}
      >
        {light ? <Moon size={16} /> : <Sun size={16} />}
      </button>
      <button
        type="button"
        class="icon"
        aria-label="Settings"
        title="Settings"
        aria-pressed={onSettings}
        onClick={() => navigate(onSettings ? { name: "home" } : { name: "settings" })}
      >
        <SettingsIcon size={16} />
      </button>
    </header>
  );
}
