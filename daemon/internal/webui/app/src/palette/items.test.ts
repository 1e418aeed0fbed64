// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Project } from "../state";
import { goItems, rankCommands, rankGo } from "./items";

const projects = [
  {
    id: "p1",
    name: "tessavine",
    path: "/src/tessavine",
    workstreams: [
      { id: "w1", name: "docs pass", sessions: [{ id: "s1", title: "Review glossary" }] },
      { id: "w2", name: "settings", sessions: [{ id: "s2" }] },
    ],
  },
  { id: "p2", name: "settler", path: "/src/settler", workstreams: [] },
] as unknown as Project[];

describe("goItems", () => {
  it("lists projects, workstreams and sessions with their details", () => {
    expect(goItems(projects).map((i) => [i.kind, i.label, i.detail])).toEqual([
      ["project", "tessavine", "/src/tessavine"],
      ["workstream", "docs pass", "Workstream · tessavine"],
      ["workstream", "settings", "Workstream · tessavine"],
      ["session", "Review glossary", "Session · tessavine › docs pass"],
      ["session", "s2", "Session · tessavine › settings"],
      ["project", "settler", "/src/settler"],
    ]);
  });
});

describe("rankGo", () => {
  it("puts a label match ahead of any match through the detail", () => {
    const cases: [string, string[]][] = [
      // "tessavine" matches every item's detail but only one label.
      ["tessavine", ["tessavine"]],
      ["sett", ["settings", "settler"]],
      ["glossary", ["Review glossary"]],
      ["docs", ["docs pass", "Review glossary"]],
      ["zzz", []],
    ];
    for (const [q, head] of cases) expect(rankGo(q, goItems(projects)).slice(0, head.length).map((i) => i.label), q).toEqual(head);
    // Every item matching through the detail still comes after the label match.
    expect(rankGo("tessavine", goItems(projects)).map((i) => i.label)).toEqual([
      "tessavine",
      "docs pass",
      "settings",
      "Review glossary",
      "s2",
    ]);
  });
});

describe("rankGo with a weak label match", () => {
  it("still puts it ahead of a strong match through the detail", () => {
    // The project's path matches "set" in one run; the workstream's name
    // matches it only in scattered word starts.
    const list = [
      { id: "p", name: "alpha", path: "/x/set", workstreams: [{ id: "w", name: "saw every tree" }] },
    ] as unknown as Project[];
    expect(rankGo("set", goItems(list)).map((i) => i.label)).toEqual(["saw every tree", "alpha"]);
  });
});

describe("rankCommands", () => {
  it("offers enabled commands by label and ranks them on the label", () => {
    const run = () => {};
    const cmds = [
      { id: "b", label: "Toggle logs", run },
      { id: "a", label: "Open settings", run },
      { id: "c", label: "Add project", run, disabled: true },
      { id: "d", label: "Show all commands", run },
    ];
    expect(rankCommands("", cmds).map((c) => c.id)).toEqual(["a", "d", "b"]);
    expect(rankCommands("tl", cmds).map((c) => c.id)).toEqual(["b"]);
    expect(rankCommands("add", cmds)).toEqual([]);
  });
});
