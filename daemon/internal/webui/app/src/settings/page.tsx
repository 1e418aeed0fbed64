import { navigate } from "../route";

export function SettingsPage(_props: { category?: string }) {
  return (
    <main class="settings">
      <h1>Settings</h1>
      <button type="button" onClick={() => navigate({ name: "home" })}>
        Close
      </button>
    </main>
  );
}
