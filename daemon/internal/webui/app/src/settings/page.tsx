import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { request } from "../api";
import { navigate } from "../route";
import { config, loadConfig, offlineReason } from "../state";
import { put, readLogBuffer } from "../storage";
import { setTheme, theme } from "../theme";
import { playTone } from "../tones";
import { type Choice, type Section } from "./model";
import { Check, FieldError, Hint, NumberField, SelectField, TextField } from "./fields";
import { OpenWithEditor } from "./openwith";
import { settingsStore as store } from "./store";
import { TerminalSettings } from "./terminal";

export const categories: { id: string; label: string; section?: Section; description?: string }[] = [
  { id: "appearance", label: "Appearance", description: "Theme is a per-browser preference, stored in this browser." },
  { id: "projects", label: "Projects", section: "projects" },
  { id: "workstreams", label: "Workstreams", section: "workstreams" },
  { id: "sessions", label: "Sessions & agents", section: "sessions" },
  { id: "providers", label: "Providers", section: "providers" },
  { id: "open-with", label: "Open with", section: "openWith" },
  {
    id: "terminal",
    label: "Terminal",
    section: "terminal",
    description:
      'The emulator Tessavine opens terminal windows in, for attached sessions, workstream shells, and "Open with" entries that run in a terminal.',
  },
  { id: "notifications", label: "Notifications", section: "notifications" },
  { id: "diagnostics", label: "Diagnostics", description: "Changes the running daemon's log level immediately, for all clients." },
];

// Save errors that name one of these keys show under that field.
const fieldKeys = [
  "projects.sidebarSort",
  "sessions.previewLines",
  "workstreams.location",
  "notifications.quietSeconds",
  "terminal.emulator",
  "terminal.command",
];

export function errorKey(err: string): string | null {
  return fieldKeys.find((k) => err.startsWith(k + " ")) ?? null;
}

export const logBuffer = signal(readLogBuffer());
const levelError = signal("");

async function setLogLevel(level: string) {
  const before = config.value;
  config.value = { ...before, logLevel: level };
  levelError.value = "";
  const a = await request("PATCH", "/api/config", { body: { logLevel: level }, fallback: "Failed to change the log level." });
  if (!a.ok) {
    config.value = before;
    levelError.value = a.error;
    // A level the daemon took but could not save is in force all the same:
    // show what it runs now.
    void loadConfig();
  }
}

export function LogLevelSelect(props: { label: string; disabled?: boolean }) {
  const level = config.value?.logLevel;
  const opts = [
    ["verbose", "Verbose"],
    ["debug", "Debug"],
    ["info", "Info"],
    ["warn", "Warning"],
    ["error", "Error"],
  ].map(([value, label]) => ({ value, label }));
  return (
    <SelectField
      label={props.label}
      value={level ?? ""}
      options={level ? opts : [{ value: "", label: "" }, ...opts]}
      disabled={!level || props.disabled}
      hint={level ? undefined : "Daemon unavailable."}
      error={levelError.value}
      onChange={(v) => void setLogLevel(v)}
    />
  );
}

function ChoiceField(props: {
  label: string;
  choice: Choice;
  options: { value: string; label: string }[];
  onChange: (c: Choice) => void;
  disabled: boolean;
  title?: string;
  badge?: string;
  hint?: string;
  rememberValue?: boolean; // the hint names the value rather than its label
}) {
  const c = props.choice;
  const name = props.rememberValue ? c.lastUsed : (props.options.find((o) => o.value === c.lastUsed)?.label ?? c.lastUsed);
  const remembered = c.lastUsed === undefined ? "Nothing used yet." : "Remembering: " + name;
  return (
    <div class="choice">
      <SelectField
        label={props.label}
        value={c.value}
        options={props.options}
        badge={props.badge}
        hint={props.hint}
        disabled={props.disabled || c.useLastUsed}
        title={props.title}
        onChange={(v) => props.onChange({ ...c, value: v })}
      />
      <Check
        label="Last used"
        checked={c.useLastUsed}
        disabled={props.disabled}
        title={props.title}
        hint={c.useLastUsed ? remembered : undefined}
        onChange={(on) => props.onChange({ ...c, useLastUsed: on })}
      />
    </div>
  );
}

const providers = signal<{ id: string; label: string }[] | null>(null);

function Fields(props: { id: string; disabled: boolean; title?: string; fieldError: (key: string) => string | undefined }) {
  const s = store.settings.value;
  const { disabled: dis, title } = props;
  const set = store.setSection.bind(store);
  useEffect(() => {
    if (props.id !== "workstreams" || providers.value) return;
    void request<unknown>("GET", "/api/providers").then((a) => {
      if (a.ok && Array.isArray(a.data))
        providers.value = (a.data as { id?: unknown; label?: unknown }[])
          .filter((p) => typeof p.id === "string")
          .map((p) => ({ id: p.id as string, label: typeof p.label === "string" ? p.label : (p.id as string) }));
    });
  }, [props.id]);

  switch (props.id) {
    case "appearance":
      return (
        <fieldset class="field">
          <legend>Theme</legend>
          {(["system", "light", "dark"] as const).map((t) => (
            <label class="check" key={t}>
              <input type="radio" name="theme" value={t} checked={theme.value === t} onChange={() => setTheme(t)} />
              {t === "system" ? "System" : t === "light" ? "Light" : "Dark"}
            </label>
          ))}
        </fieldset>
      );
    case "projects":
      return (
        <>
          <Check label="Remember the last selected project" checked={s.projects.rememberLastSelected} disabled={dis} title={title}
            onChange={(v) => set("projects", { rememberLastSelected: v })} />
          <SelectField label="Sidebar order" value={s.projects.sidebarSort} disabled={dis} title={title}
            options={[{ value: "insertion", label: "Order added" }, { value: "name", label: "Name (A–Z)" }]}
            error={props.fieldError("projects.sidebarSort")}
            onChange={(v) => set("projects", { sidebarSort: v })} />
          <Check label="Confirm before deleting a project" checked={s.projects.confirmRemove} disabled={dis} title={title}
            onChange={(v) => set("projects", { confirmRemove: v })} />
        </>
      );
    case "workstreams": {
      const w = s.workstreams;
      const provOpts = [{ value: "", label: "Auto (first available)" }, ...(providers.value ?? []).map((p) => ({ value: p.id, label: p.label }))];
      return (
        <>
          <ChoiceField label="Default provider" choice={w.defaultProvider} options={provOpts} disabled={dis} title={title}
            onChange={(c) => set("workstreams", { defaultProvider: c })} />
          <ChoiceField label="Default filesystem strategy" choice={w.defaultStrategy} disabled={dis} title={title} rememberValue
            options={[
              { value: "", label: "Provider default" },
              { value: "in-place", label: "In place" },
              { value: "worktree", label: "Worktree" },
              { value: "copy", label: "Folder: a copy of the project" },
            ]}
            onChange={(c) => set("workstreams", { defaultStrategy: c })} />
          <TextField label="Workstream name template" value={w.nameTemplate} placeholder="e.g. {project}-ws" disabled={dis} title={title}
            hint="{project} expands to the project name. Leave blank for a generated name."
            onInput={(v) => set("workstreams", { nameTemplate: v })} />
          <TextField label="Worktree / copy location" value={w.location} placeholder="e.g. ~/.tessavine/worktrees" disabled={dis} title={title}
            hint="Base directory for worktree/copy workstreams: absolute, ~/…, or relative to the project (e.g. ../worktrees). Empty uses the default location."
            error={props.fieldError("workstreams.location")}
            onInput={(v) => set("workstreams", { location: v })} />
          <Check label="Confirm before deleting a workstream" checked={w.confirmRemove} disabled={dis} title={title}
            onChange={(v) => set("workstreams", { confirmRemove: v })} />
        </>
      );
    }
    case "sessions":
      return (
        <>
          <ChoiceField label="Default agent" choice={s.sessions.defaultAgent} disabled={dis} title={title}
            badge="applies when supported" hint="The agent picks its own model, so no default model is stored."
            options={[
              { value: "claude", label: "Claude Code" },
              { value: "codex", label: "Codex" },
              { value: "gemini", label: "Gemini" },
            ]}
            onChange={(c) => set("sessions", { defaultAgent: c })} />
          <NumberField label="Session preview lines" value={s.sessions.previewLines} min={1} max={24} whole disabled={dis} title={title}
            hint="How many terminal-tail lines an expanded session row shows."
            error={props.fieldError("sessions.previewLines")}
            onCommit={(v) => set("sessions", { previewLines: v })} />
        </>
      );
    case "providers":
      return (
        <NumberField label="Session-state refresh interval (seconds)" value={s.providers.refreshIntervalSec} min={0.1} max={86400}
          disabled={dis} title={title} hint="How often the provider re-checks each session's state."
          onCommit={(v) => set("providers", { refreshIntervalSec: v })} />
      );
    case "open-with":
      return <OpenWithEditor disabled={dis} title={title} />;
    case "terminal":
      return <TerminalSettings disabled={dis} title={title} fieldError={props.fieldError} />;
    case "notifications": {
      const n = s.notifications;
      const none = n.style === "none";
      return (
        <>
          <SelectField label="Notification style" value={n.style} disabled={dis} title={title}
            options={[
              { value: "native", label: "OS-native" },
              { value: "in-app", label: "In-app" },
              { value: "both", label: "Both" },
              { value: "none", label: "None" },
            ]}
            hint="OS-native shows a desktop notification; In-app shows a toast in this UI. Picking one sends a test notification."
            onChange={(v) => {
              set("notifications", { style: v });
              void request("POST", "/api/notifications/test", { body: { style: v } });
            }} />
          <SelectField label="Sound effect" value={n.sound} disabled={dis || none} title={title}
            options={[
              { value: "default", label: "Default" },
              { value: "chime", label: "Chime" },
              { value: "glass", label: "Glass" },
              { value: "ping", label: "Ping" },
              { value: "none", label: "Silent" },
            ]}
            hint="Which sound the alerts below play. Picking one plays it. Disabled when the style is None."
            onChange={(v) => {
              set("notifications", { sound: v });
              playTone(v);
            }} />
          <h3>Alert me when a session…</h3>
          {(["waiting", "finished"] as const).map((k) => (
            <div class="alert-rule" key={k}>
              <Check label={k === "waiting" ? "Needs my input" : "Finished working"} checked={n[k].notify} disabled={dis || none} title={title}
                hint={k === "waiting" ? "The agent is asking something, like a permission prompt or a question." : "The agent stopped working and the session went idle."}
                onChange={(v) => set("notifications", { [k]: { ...n[k], notify: v } })} />
              <Check label="Play a sound" checked={n[k].sound} disabled={dis || none || !n[k].notify} title={title}
                onChange={(v) => set("notifications", { [k]: { ...n[k], sound: v } })} />
            </div>
          ))}
          <NumberField label="Quiet period for repeats (seconds)" value={n.quietSeconds} min={0} max={3600} disabled={dis || none} title={title}
            hint="Ignores a session flipping back to a state it left less than this long ago. 0 disables."
            error={props.fieldError("notifications.quietSeconds")}
            onCommit={(v) => set("notifications", { quietSeconds: v })} />
        </>
      );
    }
    case "diagnostics":
      return (
        <>
          <LogLevelSelect label="Daemon log level" disabled={!!offlineReason.value} />
          <NumberField label="Log buffer size (entries)" value={logBuffer.value} min={100} max={Number.MAX_SAFE_INTEGER} whole
            hint="How many recent log entries the viewer keeps in this browser."
            onCommit={(v) => {
              logBuffer.value = v;
              put("tv-log-buffer", String(v));
            }} />
        </>
      );
  }
  return null;
}

export function SettingsPage(props: { category?: string }) {
  const cat = categories.find((c) => c.id === props.category) ?? categories[0];
  const off = offlineReason.value;
  const ready = store.ready.value;
  const loaded = store.loaded.value;
  const err = store.saveError.value;
  const key = err ? errorKey(err) : null;
  const disabled = !!off || !ready;
  // Leaving the page sends a pending save at once.
  useEffect(() => () => store.flush(), []);
  return (
    <div class="settings">
      <header class="settings-head">
        <h1>Settings</h1>
        <span class="spacer" />
        <button type="button" disabled={disabled} title={off || undefined} onClick={() => store.reset()}>
          Reset all
        </button>
        <button type="button" onClick={() => navigate({ name: "home" })}>
          Close
        </button>
      </header>
      <div class="settings-body">
        <nav aria-label="Settings categories" class="categories">
          {categories.map((c) => (
            <a key={c.id} href={"#!/settings/" + c.id} aria-current={c.id === cat.id ? "page" : undefined}>
              {c.label}
            </a>
          ))}
        </nav>
        <section class="category" aria-labelledby="category-title">
          <div class="row">
            <h2 id="category-title">{cat.label}</h2>
            {(cat.section || cat.id === "diagnostics") && (
              <button
                type="button"
                disabled={cat.section ? disabled : !!off}
                title={off || undefined}
                onClick={() => {
                  if (cat.section) store.reset(cat.section);
                  else {
                    void setLogLevel("info");
                    logBuffer.value = 1000;
                    put("tv-log-buffer", "1000");
                  }
                }}
              >
                Reset
              </button>
            )}
          </div>
          {cat.description && <Hint>{cat.description}</Hint>}
          {loaded && !ready && (
            <p class="error" role="alert">
              Couldn't load settings from the daemon — changes are disabled until it is reachable.
            </p>
          )}
          {err && !key && <FieldError text={err} />}
          <Fields id={cat.id} disabled={disabled} title={off || undefined} fieldError={(k) => (k === key ? err : undefined)} />
        </section>
      </div>
    </div>
  );
}
