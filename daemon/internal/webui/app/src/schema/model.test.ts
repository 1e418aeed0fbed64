// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fuzzyRank, fuzzyScore } from "../fuzzy";
import {
  addLabel, clearErrorsAt, disabledBy, drawnPointers, drawsAsPills, groupSummary, initialValues, kindOf,
  parseChip, placeErrors, propsOf, rowText, submitValue, type Schema,
} from "./model";

const tools = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + i));

const schema: Schema = {
  type: "object",
  required: ["agent"],
  properties: {
    agent: { type: "string", enum: ["claude", "codex"] },
    mode: { type: "string", enum: ["a", "b", "c", "d"] },
    model: { type: "string", enum: ["small", "large"], default: "small" },
    yolo: { type: "boolean" },
    locked: { type: "boolean", readOnly: true, default: true },
    ports: { type: "array", items: { type: "integer" } },
    tools: { type: "array", default: ["a", "b"], items: { enum: tools(8) } },
    sandbox: {
      type: "object",
      title: "Sandbox",
      properties: {
        network: { type: "boolean", default: true, title: "Network" },
        hosts: { type: "array", title: "Hosts", items: { type: "string" }, "x-inherited": { values: ["github.com"], source: "global" } },
        mounts: {
          type: "array",
          title: "Mounts",
          items: {
            type: "object",
            title: "Mount",
            required: ["path"],
            properties: { path: { type: "string", format: "directory" }, readOnly: { type: "boolean" } },
          },
        },
        limit: { type: "number", title: "Limit" },
      },
    },
  },
};

describe("kinds", () => {
  it.each([
    ["sandbox", "group"],
    ["tools", "checklist"],
    ["ports", "chips"],
    ["agent", "scalar"],
  ])("%s is a %s", (key, kind) => {
    expect(kindOf(schema.properties![key])).toBe(kind);
  });
  it("rows", () => expect(kindOf(schema.properties!.sandbox.properties!.mounts)).toBe("rows"));
});

describe("initial values", () => {
  it.each([
    ["nothing given", undefined, { agent: "claude", mode: "", model: "small", yolo: false, locked: true, ports: [], tools: ["a", "b"] }],
    ["a stale enum value starts at the default", { model: "huge", agent: "gone" }, { model: "small", agent: "claude" }],
    ["a readOnly boolean keeps its default", { locked: false }, { locked: true }],
    ["given values win", { yolo: true, ports: [22], tools: ["c"] }, { yolo: true, ports: [22], tools: ["c"] }],
  ])("%s", (_n, given, want) => {
    expect(initialValues(schema, given)).toMatchObject(want);
  });

  it("inherited values are not the user's own", () => {
    const v = initialValues(schema, { sandbox: { hosts: ["github.com", "example.org"] } });
    expect(v.sandbox).toEqual({ network: true, hosts: ["example.org"], mounts: [], limit: "" });
  });
});

describe("inherited row text", () => {
  const mount = schema.properties!.sandbox.properties!.mounts.items;
  it.each([
    ["text and a boolean that is on", { path: "/shared", readOnly: true }, "/shared · readOnly"],
    ["a boolean that is off is left out", { path: "/shared", readOnly: false }, "/shared"],
    ["keys the item does not name are left out", { path: "/x", other: "y" }, "/x"],
    ["a plain value", "3000", "3000"],
  ])("%s", (_n, v, want) => {
    expect(rowText(v, mount)).toBe(want);
  });
});

describe("drawing rules", () => {
  it.each([
    ["required enum of 2", "agent", true],
    ["optional enum of 4 without default is a select with Default", "mode", false],
    ["optional enum with default", "model", true],
  ])("%s", (_n, key, pills) => {
    const p = propsOf(schema).find((x) => x.key === key)!;
    expect(drawsAsPills(p)).toBe(pills);
  });

  it("x-disabled-when compares siblings deeply", () => {
    const s: Schema = { "x-disabled-when": { yolo: true, tags: ["x"] } };
    expect(disabledBy(s, { yolo: true, tags: ["x"] })).toBe(true);
    expect(disabledBy(s, { yolo: false, tags: ["x"] })).toBe(false);
    expect(disabledBy({}, {})).toBe(false);
  });

  it.each([
    [{ title: "Mount" }, "Add mount"],
    [{ title: "URL" }, "Add URL"],
    [{}, "Add item"],
  ])("%j reads %s", (items, want) => expect(addLabel(items)).toBe(want));
});

describe("group summary", () => {
  const sb = schema.properties!.sandbox;
  it.each([
    ["defaults", {}, "Defaults"],
    ["boolean off", { network: false }, "Network off"],
    ["scalar and chips", { limit: 4, hosts: ["a", "b"] }, "Hosts +2 · Limit: 4"],
    ["rows", { mounts: [{ path: "/x" }] }, "Mounts +1"],
  ])("%s", (_n, value, want) => {
    expect(groupSummary(sb, { ...initialValues(sb), ...value })).toBe(want);
  });
  it("checklist adds and removes", () => {
    const s: Schema = { type: "object", properties: { tools: schema.properties!.tools } };
    expect(groupSummary(s, { tools: ["b", "c"] })).toBe("tools +c −a");
  });
});

describe("submission", () => {
  it("normalises every kind", () => {
    const v = initialValues(schema, {
      yolo: true,
      mode: "",
      ports: ["22", "80"],
      sandbox: {
        limit: "2.5",
        mounts: [{ path: "", readOnly: true }, { path: "/src", readOnly: false }],
      },
    });
    expect(submitValue(schema, v)).toEqual({
      agent: "claude",
      model: "small",
      yolo: true,
      locked: true,
      ports: [22, 80],
      tools: ["a", "b"],
      sandbox: { network: true, hosts: [], mounts: [{ path: "/src", readOnly: false }], limit: 2.5 },
    });
  });

  it.each([
    ["1.5", { type: "integer" }, { error: "Enter a whole number." }],
    ["x", { type: "number" }, { error: "Enter a number." }],
    ["1.5", { type: "number" }, { value: 1.5 }],
    ["22", { type: "integer" }, { error: "22 is already listed." }],
    ["github.com", { type: "string" }, { error: "github.com is already listed." }],
    ["  ", { type: "string" }, null],
  ])("chip %j of %j", (text, items, want) => {
    expect(parseChip(text, items as Schema, [22, "github.com"])).toEqual(want);
  });
});

describe("error placement", () => {
  const v = initialValues(schema, { sandbox: { mounts: [{ path: "/a" }, { path: "/b" }] } });
  const drawn = drawnPointers(schema, v);
  it.each([
    ["a row element lands on the rows field", { "/sandbox/mounts/1": "bad mount" }, { "/sandbox/mounts": "bad mount" }, ""],
    ["a row cell lands on the cell", { "/sandbox/mounts/1/path": "missing" }, { "/sandbox/mounts/1/path": "missing" }, ""],
    ["two messages for one field join", { "/ports/0": "too low", "/ports": "too many" }, { "/ports": "too low; too many" }, ""],
    ["unknown pointers make the form message", { "/nope": "unknown field", "/": "bad config" }, {}, "Unknown field; bad config"],
  ])("%s", (_n, fields, want, form) => {
    expect(placeErrors({ error: "invalid", fields }, drawn)).toEqual({ fields: want, form });
  });
  it("without fields the error text is the form message", () => {
    expect(placeErrors({ error: "provider is busy" }, drawn)).toEqual({ fields: {}, form: "provider is busy" });
  });
  it("keys with ~ and / are escaped", () => {
    const s: Schema = { type: "object", properties: { "a/b~c": { type: "string" } } };
    expect(drawnPointers(s, {})).toEqual(["/a~1b~0c"]);
  });
  it("editing clears errors at, under and above", () => {
    const e = { "/sandbox": "x", "/sandbox/mounts/1/path": "y", "/sandbox/limit": "z", "/ports": "w" };
    expect(clearErrorsAt(e, "/sandbox/mounts")).toEqual({ "/sandbox/limit": "z", "/ports": "w" });
  });
});

describe("fuzzy matcher", () => {
  it.each([
    ["abc", "abc", 1 + 3 + 6 + 6],
    ["ab", "a-b", 1 + 3 + 1 + 3],
    ["ws", "new session", 1 + 1 + 3],
    ["gp", "go to project", 1 + 3 + 1 + 3],
    ["gp", "gxp project", 1 + 3 + 1 + 3],
    ["set ope", "Open settings", 16 + 16],
    ["xyz", "abc", null],
    ["", "anything", 0],
  ])("%j in %j", (q, c, want) => {
    expect(fuzzyScore(q, c)).toBe(want);
  });
  it("ranks best first, ties in order", () => {
    expect(fuzzyRank("ter", ["Filter", "Terminal", "tether", "none"], (x) => x)).toEqual(["Terminal", "Filter", "tether"]);
  });
});
