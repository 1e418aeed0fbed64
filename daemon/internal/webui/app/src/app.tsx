import { useEffect } from "preact/hooks";
import { connection, connectionText, connectionTitle, openStream } from "./connection";

export function App() {
  useEffect(() => openStream("/api/events", ["state", "heartbeat"], { onState: (c) => (connection.value = c) }), []);
  const c = connection.value;
  return (
    <div class="shell">
      <header class="topbar">
        <span class="brand">Tessavine</span>
        <span class="status">
          <span class={"dot dot-" + c} title={connectionTitle(c)} role="img" aria-label={connectionTitle(c)} />
          <span class="status-text">{connectionText(c, null)}</span>
        </span>
      </header>
      <main class="main">
        {c === "offline" ? (
          <p class="notice">Daemon unreachable</p>
        ) : (
          <p class="notice">Connecting to the daemon…</p>
        )}
      </main>
    </div>
  );
}
