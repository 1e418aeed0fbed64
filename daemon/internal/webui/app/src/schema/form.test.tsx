import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SchemaForm, type FormError } from "./form";
import type { Obj, Schema } from "./model";

const schema: Schema = {
  type: "object",
  properties: {
    mode: { type: "string", title: "Mode", enum: ["a", "b", "c", "d"] },
    tools: { type: "array", title: "Tools", default: ["t0", "t1"], items: { enum: ["t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"] } },
    ports: { type: "array", title: "Ports", items: { type: "integer" } },
    yolo: { type: "boolean", title: "Yolo" },
    note: { type: "string", title: "Note", "x-disabled-when": { yolo: true } },
    sandbox: {
      type: "object",
      title: "Sandbox",
      properties: {
        mounts: {
          type: "array",
          title: "Mounts",
          items: { type: "object", title: "Mount", required: ["path"], properties: { path: { type: "string" } } },
          default: [{ path: "/a" }, { path: "/b" }],
        },
      },
    },
  },
};

let root: HTMLElement;
let sent: Obj[];
let answer: FormError | null;

async function mount() {
  await act(() =>
    render(
      <SchemaForm schema={schema} submitLabel="Create" onSubmit={async (v) => (sent.push(v), answer)} />,
      root,
    ),
  );
}
const q = <T extends Element = HTMLElement>(sel: string) => root.querySelector<T>(sel)!;
const field = (ptr: string) => q(`[data-ptr="${ptr}"]`);
async function submit() {
  await act(async () => {
    q<HTMLFormElement>("form").requestSubmit();
    await new Promise((r) => setTimeout(r, 0));
  });
  await act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
}

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  sent = [];
  answer = null;
});
afterEach(() => {
  render(null, root);
  root.remove();
});

describe("SchemaForm", () => {
  it("draws an optional 4-value enum without default as a select with Default", async () => {
    await mount();
    const opts = [...field("/mode").querySelectorAll("option")].map((o) => o.textContent);
    expect(opts).toEqual(["Default", "a", "b", "c", "d"]);
    expect(field("/mode").querySelector("[role=radiogroup]")).toBeNull();
  });

  it("a checklist of 8 with 2 defaults shows them and 6 more", async () => {
    await mount();
    const boxes = () => [...field("/tools").querySelectorAll("label")].map((l) => l.textContent);
    expect(boxes()).toEqual(["t0", "t1"]);
    const more = field("/tools").querySelector("button")!;
    expect(more.textContent).toBe("6 more");
    await act(() => more.click());
    expect(boxes()).toHaveLength(8);
    expect(field("/tools").querySelector("button")!.textContent).toBe("Fewer");
  });

  it("inherited checklist values come first, locked, and are never sent", async () => {
    const inheriting: Schema = {
      type: "object",
      properties: {
        features: {
          type: "array",
          title: "Features",
          default: ["a"],
          items: { enum: ["a", "b", "c", "d"] },
          "x-inherited": { values: ["d", "gone"], source: "global config" },
        },
      },
    };
    await act(() =>
      render(<SchemaForm schema={inheriting} submitLabel="Create" onSubmit={async (v) => (sent.push(v), null)} />, root),
    );
    const labels = [...field("/features").querySelectorAll("label")];
    expect(labels.map((l) => l.textContent)).toEqual(["d", "gone", "a", "b", "c"]);
    const box = (i: number) => labels[i].querySelector("input")!;
    expect([0, 1].map((i) => box(i).checked && box(i).disabled)).toEqual([true, true]);
    expect(labels[0].title).toBe("From global config; change it there");
    expect(box(2).disabled).toBe(false);
    await submit();
    expect(sent).toEqual([{ features: ["a"] }]);
  });

  it("1.5 in a whole-number chip field is refused and nothing is sent", async () => {
    await mount();
    const input = field("/ports").querySelector("input")!;
    await act(() => {
      input.value = "1.5";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await submit();
    expect(sent).toEqual([]);
    expect(field("/ports").textContent).toContain("Enter a whole number.");
    expect(field("/ports").textContent).toContain("not added: correct what is typed and press Enter, or clear it");
    expect(document.activeElement).toBe(input);
  });

  it("x-disabled-when follows its sibling", async () => {
    await mount();
    const note = field("/note").querySelector("input")!;
    expect(note.disabled).toBe(false);
    await act(() => field("/yolo").querySelector("input")!.click());
    expect(note.disabled).toBe(true);
  });

  it("an error on a row element inside a closed group opens it and lands on the rows field", async () => {
    answer = { error: "invalid", fields: { "/sandbox/mounts/1": "duplicate mount", "/other": "strange" } };
    await mount();
    expect(field("/sandbox").querySelector(".group-body")).toBeNull();
    await submit();
    expect(sent).toHaveLength(1);
    expect(sent[0].sandbox).toEqual({ mounts: [{ path: "/a" }, { path: "/b" }] });
    expect(field("/sandbox/mounts").querySelector(".error")!.textContent).toBe("duplicate mount");
    expect(q("form > .error").textContent).toBe("Strange");
    expect(field("/sandbox/mounts").contains(document.activeElement)).toBe(true);
  });
});
