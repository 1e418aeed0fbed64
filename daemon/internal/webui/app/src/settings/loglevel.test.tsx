import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { connection } from "../connection";
import { config } from "../state";
import { LogLevelSelect } from "./page";

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  connection.value = "connected";
  config.value = { logLevel: "info" };
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

describe("log level", () => {
  // After a failed change the select shows the level the daemon runs.
  it.each([
    [
      "a level taken but not saved shown as refused",
      500,
      "log level set to debug but not saved: no space left on device; it stays in memory and is saved once the disk has room",
      "debug",
    ],
    ["a refused level shown as taken", 400, 'invalid log level "debug"', "info"],
  ])("%s", async (_n, status, error, runs) => {
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) =>
      (init.method ?? "GET") === "PATCH"
        ? new Response(JSON.stringify({ error }), { status })
        : new Response(JSON.stringify({ logLevel: runs }), { status: 200 }),
    );
    await act(() => render(<LogLevelSelect label="Log level" />, root));
    const select = root.querySelector("select")!;
    select.value = "debug";
    await act(() => void select.dispatchEvent(new Event("change", { bubbles: true })));
    await flush();
    await flush();
    expect(root.querySelector("select")!.value).toBe(runs);
    expect(root.textContent).toContain(error);
  });
});
