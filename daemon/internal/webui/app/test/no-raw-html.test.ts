// @vitest-environment node
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, it } from "vitest";

// Daemon strings are untrusted: the app renders text only, never markup.
const forbidden = /\b(innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML|document\.write)\b/;

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|tsx|js|jsx|html)$/.test(name) ? [p] : [];
  });
}

it("no source writes raw HTML", () => {
  const root = fileURLToPath(new URL("..", import.meta.url));
  const files = [...sources(join(root, "src")), join(root, "index.html")];
  expect(files.length).toBeGreaterThan(1);
  const hits = files.filter((f) => forbidden.test(readFileSync(f, "utf8")));
  expect(hits).toEqual([]);
});
