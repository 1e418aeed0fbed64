import { fuzzyRank, fuzzyScore } from "../fuzzy";
import type { Command } from "../keys/commands";
import type { Project } from "../state";

export interface GoItem {
  kind: "project" | "workstream" | "session";
  id: string;
  projectId: string;
  label: string;
  detail: string;
}

interface Ws {
  id: string;
  name: string;
  sessions?: { id: string; title?: string }[];
}

// goItems lists every project, workstream and session for "Go to".
export function goItems(projects: Project[]): GoItem[] {
  const out: GoItem[] = [];
  for (const p of projects) {
    out.push({ kind: "project", id: p.id, projectId: p.id, label: p.name, detail: p.path });
    const wss = (Array.isArray(p.workstreams) ? p.workstreams : []) as unknown as Ws[];
    for (const w of wss) out.push({ kind: "workstream", id: w.id, projectId: p.id, label: w.name, detail: "Workstream · " + p.name });
    for (const w of wss)
      for (const s of Array.isArray(w.sessions) ? w.sessions : [])
        out.push({ kind: "session", id: s.id, projectId: p.id, label: s.title || s.id, detail: `Session · ${p.name} › ${w.name}` });
  }
  return out;
}

// rankGo puts items whose label matches ahead of those that match only
// with their detail; the order stays stable among equal scores.
export function rankGo(query: string, items: GoItem[]): GoItem[] {
  return items
    .map((item, i) => {
      const l = fuzzyScore(query, item.label);
      return { item, i, s: l !== null ? 10000 + l : fuzzyScore(query, item.label + " " + item.detail) };
    })
    .filter((x): x is { item: GoItem; i: number; s: number } => x.s !== null)
    .sort((a, b) => b.s - a.s || a.i - b.i)
    .map((x) => x.item);
}

// rankCommands lists the enabled commands sorted by label, matched on the
// label with the text after ">".
export function rankCommands(query: string, commands: Command[]): Command[] {
  const list = commands.filter((c) => !c.disabled).sort((a, b) => a.label.localeCompare(b.label));
  return fuzzyRank(query, list, (c) => c.label);
}
