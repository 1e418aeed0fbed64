import { signal, useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Plus } from "lucide-preact";
import { request } from "./api";
import { FolderPicker } from "./picker";
import { stateLabel } from "./project/model";
import { focusOnMount } from "./project/ops";
import { offlineReason, projects, selectProject, selectedProject, shownProjects, type Project } from "./state";

export function projectSummary(p: Project): string {
  const n = p.workstreams?.length ?? 0;
  return (n === 1 ? "1 workstream" : `${n} workstreams`) + (p.gitBacked ? " · git" : "");
}

function focusCurrent() {
  requestAnimationFrame(() => document.querySelector<HTMLElement>(".projects [aria-current='true']")?.focus());
}

// AddProjectForm adds a folder as a project. Browse asks the daemon's
// native chooser first and falls back to the in-app picker.
export function AddProjectForm(props: { onDone: () => void }) {
  const path = useSignal("");
  const name = useSignal("");
  const error = useSignal("");
  const busy = useSignal(false);
  const browsing = useSignal(false);
  const picker = useSignal<string | null>(null);
  const pick = useRef<AbortController | null>(null);
  const off = offlineReason.value;
  useEffect(() => () => pick.current?.abort(), []);

  const browse = async () => {
    const ctl = new AbortController();
    pick.current = ctl;
    browsing.value = true;
    const typed = path.value.trim();
    const a = await request<{ cancelled?: boolean; path?: string }>("POST", "/api/browse/native", {
      body: { path: typed },
      signal: ctl.signal,
    });
    if (ctl.signal.aborted) return;
    browsing.value = false;
    if (a.ok && a.data?.cancelled === true) return;
    if (a.ok && typeof a.data?.path === "string" && a.data.path !== "") path.value = a.data.path;
    else picker.value = typed;
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    const p = path.value.trim();
    if (!p) {
      error.value = "Path is required.";
      return;
    }
    busy.value = true;
    error.value = "";
    const a = await request<Project>("POST", "/api/projects", { body: { path: p, name: name.value.trim() } });
    busy.value = false;
    if (!a.ok) {
      error.value = a.error;
      return;
    }
    if (a.data && typeof a.data.id === "string") {
      // The stream may not have brought it yet: show it at once.
      if (projects.value && !projects.value.some((x) => x.id === a.data.id)) projects.value = [...projects.value, a.data];
      selectProject(a.data.id);
    }
    props.onDone();
    focusCurrent();
  };

  const disabled = !!off;
  return (
    <form
      class="add-project"
      aria-label="Add project"
      onSubmit={submit}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !busy.value && picker.value === null) {
          e.preventDefault();
          props.onDone();
        }
      }}
    >
      <fieldset disabled={disabled} title={off || undefined}>
        <label>
          Path
          <span class="row">
            <input
              name="path"
              placeholder="/path/to/project"
              value={path.value}
              ref={focusOnMount}
              onInput={(e) => ((path.value = (e.target as HTMLInputElement).value), (error.value = ""))}
            />
            <button type="button" data-mnemonic="b" onClick={browse} disabled={browsing.value}>
              {browsing.value ? "Browsing…" : "Browse"}
            </button>
          </span>
        </label>
        <label>
          Name
          <input
            name="name"
            placeholder="defaults to directory name"
            value={name.value}
            onInput={(e) => (name.value = (e.target as HTMLInputElement).value)}
          />
        </label>
        {error.value && (
          <p class="error" role="alert">
            {error.value}
          </p>
        )}
        <span class="row end">
          <button type="button" data-mnemonic="c" onClick={props.onDone} disabled={busy.value}>
            Cancel
          </button>
          <button type="submit" class="primary" data-mnemonic="a" disabled={busy.value}>
            Add
          </button>
        </span>
      </fieldset>
      {picker.value !== null && (
        <FolderPicker
          start={picker.value}
          onCancel={() => (picker.value = null)}
          onSelect={(p) => {
            path.value = p;
            picker.value = null;
          }}
        />
      )}
    </form>
  );
}

// Whether the add-project form is open; the palette's "Add project" opens it.
export const addingProject = signal(false);

export function Sidebar() {
  const adding = addingProject;
  const off = offlineReason.value;
  const list = projects.value;
  const shown = shownProjects.value;
  const current = selectedProject.value;
  const addRef = useRef<HTMLButtonElement>(null);
  return (
    <aside class="sidebar">
      <div class="sidebar-head">
        <h2>Projects</h2>
        <button
          type="button"
          ref={addRef}
          class="icon-text"
          data-mnemonic="a"
          disabled={!!off}
          title={off || "Add a folder as a project"}
          onClick={() => (adding.value = !adding.value)}
        >
          <Plus size={14} aria-hidden="true" /> Add project
        </button>
      </div>
      {adding.value && (
        <AddProjectForm
          onDone={() => {
            adding.value = false;
            requestAnimationFrame(() => {
              if (!document.querySelector(".projects [aria-current='true']")) addRef.current?.focus();
            });
          }}
        />
      )}
      {list === null ? (
        <p class="muted">Waiting for the daemon…</p>
      ) : shown.length === 0 ? (
        <p class="muted">No projects yet.</p>
      ) : (
        <ul class="projects">
          {shown.map((p) => (
            <li key={p.id}>
              <button
                type="button"
                class="project"
                aria-current={p.id === current?.id}
                onClick={() => selectProject(p.id)}
              >
                <span class={"dot state-" + (p.effectiveState ?? "")} title={p.effectiveState ? stateLabel(p.effectiveState) : undefined} />
                <span class="project-name" title={p.name}>
                  {p.name}
                </span>
                <span class="muted small">{projectSummary(p)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}
