import { effect } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { connection, openStream } from "./connection";
import { followHash, route } from "./route";
import { followProviders } from "./project/ops";
import { ProjectView } from "./project/view";
import { Keyboard } from "./keys/keyboard";
import { SettingsPage } from "./settings/page";
import { settingsStore } from "./settings/store";
import { Sidebar } from "./sidebar";
import { applyState, loadConfig, loadVersion, projects, restoreSelection, selectedProject } from "./state";
import { followLogsRoute, LogsDock } from "./logs/pane";
import { showNotification } from "./notices";
import { followTheme } from "./theme";
import { TopBar } from "./topbar";
import { Toasts } from "./ui/toasts";

// start wires the page to the daemon; it returns the teardown.
export function start(): () => void {
  const stops = [followHash(), followTheme(), followLogsRoute()];
  stops.push(
    openStream("/api/events", ["state", "heartbeat", "notification"], {
      onState: (c) => (connection.value = c),
      connectedOnEvent: true,
      onEvent: (type, data) => {
        if (type === "state") applyState(data);
        else if (type === "notification") showNotification(data);
      },
    }),
  );
  // The version is read again on every change to connected.
  let versionReq: AbortController | null = null;
  stops.push(
    effect(() => {
      versionReq?.abort();
      versionReq = null;
      if (connection.value === "connected") void loadVersion((versionReq = new AbortController()).signal);
    }),
  );
  stops.push(followProviders());
  void loadConfig();
  const onFocus = () => void loadConfig();
  addEventListener("focus", onFocus);
  stops.push(() => removeEventListener("focus", onFocus));
  void settingsStore.load().then(restoreSelection);
  const flush = () => settingsStore.flush();
  addEventListener("pagehide", flush);
  stops.push(() => removeEventListener("pagehide", flush));
  return () => stops.forEach((s) => s());
}

function Home() {
  const list = projects.value;
  const p = selectedProject.value;
  if (list === null)
    return (
      <div class="empty">
        <h2>Connecting to the daemon…</h2>
        <p class="muted">Projects appear as soon as the daemon answers.</p>
      </div>
    );
  if (!p)
    return (
      <div class="empty">
        <h2>No projects yet</h2>
        <p class="muted">Add a project to get started.</p>
      </div>
    );
  return <ProjectView project={p} />;
}

export function App() {
  useEffect(start, []);
  const r = route.value;
  return (
    <div class="shell">
      <TopBar />
      {r.name === "settings" ? (
        <SettingsPage category={r.category} />
      ) : (
        <div class="home">
          <Sidebar />
          <main class="main">
            <Home />
          </main>
        </div>
      )}
      <LogsDock />
      <Toasts />
      <Keyboard />
    </div>
  );
}
