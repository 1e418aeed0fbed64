import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { request } from "../api";
import { SchemaForm, type FormError } from "../schema/form";
import { deepEqual, initialValues, type Obj, type Schema } from "../schema/model";
import { effective } from "../settings/model";
import { settingsStore } from "../settings/store";
import { RadioPills } from "../ui/pills";
import { Notice } from "./confirm";
import { draftConfig, expandTemplate, firstChoice, unusedBy } from "./model";
import { focusLater, projectPath, wsPath } from "./ops";

export const draftDelayMs = 150;

// Choice is a pick among providers or options: pills up to five, else a select.
function Choice(props: { label: string; value: string; options: { value: string; label: string }[]; onChange: (v: string) => void }) {
  if (props.options.length <= 5) return <RadioPills label={props.label} value={props.value} options={props.options} onChange={props.onChange} />;
  return (
    <select aria-label={props.label} value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
      {props.options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function formError(a: { error: string; body: unknown }): FormError {
  const b = a.body as FormError | null;
  return { error: a.error, fields: b && typeof b === "object" && b.fields && typeof b.fields === "object" ? b.fields : undefined };
}

interface WsProvider {
  id: string;
  label: string;
  workstreamSchema?: Schema;
}

// NewWorkstreamForm creates a workstream with a provider's schema.
export function NewWorkstreamForm(props: { projectId: string; projectName: string; onDone: () => void }) {
  const [providers, setProviders] = useState<WsProvider[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [providerId, setProviderId] = useState("");
  const [name, setName] = useState(() => expandTemplate(settingsStore.settings.value.workstreams.nameTemplate, props.projectName));
  // A name from the template is the user's own, as if typed.
  const typedName = useRef(name !== "");
  const nameNow = useRef(name); // the draft timer reads the latest name
  const nameInput = useRef<HTMLInputElement>(null);
  // A drafted name that lands in the focused field is selected, so typing
  // replaces it: set, the value would lose a selection made just before
  // (a select-all about to be typed over) and the typing would add to it.
  const selectDrafted = useRef(false);
  useLayoutEffect(() => {
    if (!selectDrafted.current) return;
    selectDrafted.current = false;
    if (nameInput.current && document.activeElement === nameInput.current) nameInput.current.select();
  }, [name]);
  const config = useRef<Obj>({});
  const [strategy, setStrategy] = useState<unknown>(undefined);
  // Configuration keys the user typed into; the draft leaves them alone.
  const typed = useRef(new Set<string>());
  // Keys whose value the last drafts filled in and the user did not touch.
  const fromDraft = useRef(new Set<string>());
  const [patch, setPatch] = useState<{ seq: number; values: Obj } | undefined>(undefined);
  const draftSeq = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ws = settingsStore.settings.value.workstreams;

  useEffect(() => {
    const ctl = new AbortController();
    void request<unknown>("GET", projectPath(props.projectId) + "/workstream-providers", { signal: ctl.signal }).then((a) => {
      if (ctl.signal.aborted) return;
      if (!a.ok) return setLoadError(a.error);
      const list = (Array.isArray(a.data) ? a.data : []).filter((p): p is WsProvider => !!p && typeof (p as WsProvider).id === "string");
      setProviders(list);
      setProviderId(firstChoice(list.map((p) => p.id), effective(ws.defaultProvider)));
    });
    return () => {
      ctl.abort();
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const provider = providers?.find((p) => p.id === providerId);
  const schema: Schema = provider?.workstreamSchema ?? { type: "object", properties: {} };
  const preset = effective(ws.defaultStrategy);
  const initial = preset && schema.properties?.strategy ? { strategy: preset } : undefined;
  const unused = unusedBy(schema, strategy);
  const unusedNow = useRef(unused);
  unusedNow.current = unused;

  // draft asks the daemon for a name and configuration 150 ms after the
  // last change; a newer change drops the older answer.
  const draft = () => {
    if (timer.current) clearTimeout(timer.current);
    const seq = ++draftSeq.current;
    timer.current = setTimeout(() => {
      const body: Obj = { providerId, config: draftConfig(config.current, fromDraft.current, unusedNow.current) };
      if (typedName.current) body.name = nameNow.current;
      void request<{ name?: string; config?: unknown }>("POST", projectPath(props.projectId) + "/workstream-draft", { body }).then((a) => {
        if (seq !== draftSeq.current || !a.ok) return;
        if (!typedName.current && typeof a.data?.name === "string" && a.data.name !== nameNow.current) {
          selectDrafted.current = true;
          setName((nameNow.current = a.data.name));
        }
        const got = a.data?.config;
        if (got && typeof got === "object" && !Array.isArray(got)) {
          const values: Obj = {};
          for (const [k, v] of Object.entries(got as Obj))
            if (!typed.current.has(k)) {
              values[k] = v;
              fromDraft.current.add(k);
            }
          config.current = { ...config.current, ...values };
          setPatch({ seq, values });
        }
      });
    }, draftDelayMs);
  };
  useEffect(() => {
    if (!provider) return;
    config.current = initialValues(schema, initial);
    setStrategy(config.current.strategy);
    typed.current = new Set();
    fromDraft.current = new Set();
    draft();
  }, [providerId, providers]);

  if (loadError) return <Notice label="New workstream" text={loadError} error onCancel={props.onDone} />;
  if (providers === null) return <p class="muted">Loading…</p>;
  if (providers.length === 0)
    return <Notice label="New workstream" text="No provider can create a workstream here." onCancel={props.onDone} />;

  const submit = async (cfg: Obj): Promise<FormError | null> => {
    draftSeq.current++;
    const a = await request<{ id?: string }>("POST", projectPath(props.projectId) + "/workstreams", {
      body: { providerId, name: typedName.current ? name.trim() : "", config: cfg },
      fallback: "Create failed.",
    });
    if (!a.ok) return formError(a);
    focusLater(a.data?.id);
    const cur = settingsStore.settings.value.workstreams;
    settingsStore.setSection("workstreams", {
      defaultProvider: { ...cur.defaultProvider, lastUsed: providerId },
      ...(typeof cfg.strategy === "string" ? { defaultStrategy: { ...cur.defaultStrategy, lastUsed: cfg.strategy } } : {}),
    });
    props.onDone();
    return null;
  };

  return (
    <section class="inline-form" aria-label="New workstream">
      <div class="field">
        <span>Provider</span>
        <Choice
          label="Provider"
          value={providerId}
          options={providers.map((p) => ({ value: p.id, label: p.label }))}
          onChange={(v) => setProviderId(v)}
        />
      </div>
      <label>
        Name
        <input
          ref={nameInput}
          name="name"
          placeholder="defaults to a generated name"
          value={name}
          onInput={(e) => {
            const v = (e.target as HTMLInputElement).value;
            selectDrafted.current = false;
            setName((nameNow.current = v));
            // Clearing the field hands it back to the draft.
            typedName.current = v !== "";
            draft();
          }}
        />
      </label>
      <SchemaForm
        key={providerId}
        schema={schema}
        initial={initial}
        submitLabel="Create"
        submitMnemonic="r"
        onCancel={props.onDone}
        patch={patch}
        hidden={unused}
        onChange={(v) => {
          for (const k of new Set([...Object.keys(v), ...Object.keys(config.current)])) {
            if (deepEqual(v[k], config.current[k])) continue;
            // Clearing a field hands it back to the draft.
            if (v[k] === "" || v[k] === undefined) typed.current.delete(k);
            else typed.current.add(k);
            fromDraft.current.delete(k);
          }
          config.current = v;
          setStrategy(v.strategy);
          draft();
        }}
        onSubmit={submit}
      />
    </section>
  );
}

interface SessionOption {
  id: string;
  label: string;
  schema?: Schema;
}
interface SessionProvider {
  providerId: string;
  label: string;
  options: SessionOption[];
}

// NewSessionForm starts a session in a workstream.
export function NewSessionForm(props: { projectId: string; workstreamId: string; onDone: () => void }) {
  const [list, setList] = useState<SessionProvider[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [providerId, setProviderId] = useState("");
  const [optionId, setOptionId] = useState("");
  const path = wsPath(props.projectId, props.workstreamId);

  useEffect(() => {
    const ctl = new AbortController();
    void request<unknown>("GET", path + "/session-schemas", { signal: ctl.signal, fallback: "Could not load the session types." }).then((a) => {
      if (ctl.signal.aborted) return;
      if (!a.ok) return setLoadError(a.error || "Could not load session types.");
      const got = (Array.isArray(a.data) ? a.data : [])
        .filter((p): p is SessionProvider => !!p && typeof (p as SessionProvider).providerId === "string")
        .map((p) => ({ ...p, options: (Array.isArray(p.options) ? p.options : []).filter((o) => o && typeof o.id === "string") }))
        .filter((p) => p.options.length > 0);
      setList(got);
      if (got[0]) {
        setProviderId(got[0].providerId);
        setOptionId(firstChoice(got[0].options.map((o) => o.id), effective(settingsStore.settings.value.sessions.defaultAgent)));
      }
    });
    return () => ctl.abort();
  }, []);

  if (loadError) return <Notice label="New session" text={loadError} error onCancel={props.onDone} />;
  if (list === null) return <p class="muted">Loading session types…</p>;
  if (list.length === 0)
    return <Notice label="New session" text="No agent is available to start a session here." onCancel={props.onDone} />;
  const provider = list.find((p) => p.providerId === providerId) ?? list[0];
  const option = provider.options.find((o) => o.id === optionId) ?? provider.options[0];

  const submit = async (cfg: Obj): Promise<FormError | null> => {
    const a = await request<{ id?: string }>("POST", path + "/sessions", {
      body: { providerId: provider.providerId, optionId: option.id, config: cfg },
      fallback: "Create failed.",
    });
    if (!a.ok) return formError(a);
    focusLater(a.data?.id);
    props.onDone();
    return null;
  };

  return (
    <section class="inline-form" aria-label="New session">
      {list.length > 1 && (
        <div class="field">
          <span>Provider</span>
          <Choice
            label="Provider"
            value={provider.providerId}
            options={list.map((p) => ({ value: p.providerId, label: p.label }))}
            onChange={(v) => {
              setProviderId(v);
              setOptionId(list.find((p) => p.providerId === v)?.options[0]?.id ?? "");
            }}
          />
        </div>
      )}
      {provider.options.length > 1 && (
        <div class="field">
          <span>Agent</span>
          <Choice label="Agent" value={option.id} options={provider.options.map((o) => ({ value: o.id, label: o.label }))} onChange={setOptionId} />
        </div>
      )}
      <SchemaForm
        key={provider.providerId + "/" + option.id}
        schema={option.schema ?? { type: "object", properties: {} }}
        submitLabel="Start session"
        submitMnemonic="s"
        onCancel={props.onDone}
        onSubmit={submit}
      />
    </section>
  );
}
