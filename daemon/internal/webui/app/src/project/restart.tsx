import { useState } from "preact/hooks";
import { capitalise, request } from "../api";
import { SchemaForm, type FormError } from "../schema/form";
import { propsOf, type Obj, type Schema } from "../schema/model";
import { Dialog } from "../ui/dialog";

export interface LaunchConfig {
  schema?: Schema;
  config?: Obj;
  continueRefusal?: string;
}

// RestartDialog restarts a session with edited launch settings. A session
// that cannot continue its conversation is locked to a fresh one.
export function RestartDialog(props: { path: string; title: string; launch: LaunchConfig; takeOverWarning?: string; onClose: () => void }) {
  const refusal = props.launch.continueRefusal ?? "";
  const [fresh, setFresh] = useState(refusal !== "");
  const schema = props.launch.schema ?? { type: "object", properties: {} };
  const submit = async (config: Obj): Promise<FormError | null> => {
    const body = propsOf(schema).length > 0 ? { config, fresh } : { fresh };
    const a = await request("POST", props.path + "/restart", { body, fallback: "Restart failed." });
    if (a.ok) {
      props.onClose();
      return null;
    }
    const b = a.body as FormError | null;
    return { error: a.error, fields: b?.fields };
  };
  return (
    <Dialog title={"Restart " + props.title} onClose={props.onClose} class="wide">
      <section aria-label="Restart settings">
        {props.takeOverWarning && <p class="warn">{props.takeOverWarning}</p>}
        <label class="check">
          <input type="checkbox" checked={fresh} disabled={refusal !== ""} onChange={(e) => setFresh((e.target as HTMLInputElement).checked)} />
          Start a fresh conversation
        </label>
        <p class="muted hint">{refusal ? capitalise(refusal) : "Otherwise the agent continues its latest conversation in this session's directory"}</p>
        <SchemaForm schema={schema} initial={props.launch.config} groupsOpen submitLabel="Restart" submitMnemonic="s" onCancel={props.onClose} onSubmit={submit} />
      </section>
    </Dialog>
  );
}
