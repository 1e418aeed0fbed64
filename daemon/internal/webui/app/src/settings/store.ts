import { signal } from "@preact/signals";
import { request } from "../api";
import { defaults, normalise, type Section, type Settings } from "./model";

export const saveDelayMs = 300;

// SettingsStore holds the page's copy of the daemon's settings and saves
// every change: 300 ms after the last edit, one PUT at a time, and after a
// rejection the daemon's own values come back.
export class SettingsStore {
  readonly settings = signal<Settings>(defaults());
  readonly loaded = signal(false);
  readonly ready = signal(false);
  readonly saveError = signal("");

  private edits = 0; // counts local changes, so stale answers can be told apart
  private sentEdits = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: Promise<void> | null = null;
  private queued = false;

  async load(): Promise<void> {
    const at = this.edits;
    const a = await request("GET", "/api/settings");
    if (a.ok && this.edits === at) {
      this.settings.value = normalise(a.data);
      this.ready.value = true;
    }
    this.loaded.value = true;
  }

  update(next: Settings): void {
    if (!this.ready.value) return;
    this.settings.value = next;
    this.saveError.value = "";
    this.edits++;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.send();
    }, saveDelayMs);
  }

  setSection<K extends Section>(name: K, part: Partial<Settings[K]>): void {
    const cur = this.settings.value;
    this.update({ ...cur, [name]: { ...(cur[name] as object), ...part } });
  }

  reset(name?: Section): void {
    const def = defaults();
    this.update(name ? { ...this.settings.value, [name]: def[name] } : { ...this.settings.value, ...def });
  }

  // flush sends a pending save at once (leaving the page).
  flush(): void {
    if (this.timer === null) return;
    clearTimeout(this.timer);
    this.timer = null;
    void this.send();
  }

  private get newerWaits(): boolean {
    return this.edits !== this.sentEdits;
  }

  private send(): Promise<void> {
    if (this.inFlight) {
      this.queued = true;
      return this.inFlight;
    }
    this.sentEdits = this.edits;
    this.inFlight = this.put(this.settings.value).finally(() => {
      this.inFlight = null;
      if (this.queued) {
        this.queued = false;
        void this.send();
      }
    });
    return this.inFlight;
  }

  private async put(next: Settings): Promise<void> {
    const a = await request("PUT", "/api/settings", { body: next });
    if (a.ok) {
      if (!this.newerWaits) this.saveError.value = "";
      const d = a.data;
      if (typeof d === "object" && d !== null && "projects" in d && !this.newerWaits) this.settings.value = normalise(d);
      return;
    }
    if (a.status === 0) {
      this.saveError.value = "Could not reach the daemon — your change may not have been saved.";
      return;
    }
    const body = a.body as { error?: unknown } | null;
    this.saveError.value =
      body && typeof body.error === "string" && body.error
        ? body.error
        : `The daemon rejected the settings (HTTP ${a.status}).`;
    if (!this.newerWaits) await this.load();
  }
}

export const settingsStore = new SettingsStore();
