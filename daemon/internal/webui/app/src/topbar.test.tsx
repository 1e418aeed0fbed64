import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { connection } from "./connection";
import { openUrl } from "./openurl";
import { version } from "./state";
import { TopBar } from "./topbar";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  connection.value = "connected";
  version.value = { channel: "rolling", current: "1.0.0", latest: "1.1.0", updateAvailable: true };
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

const buttons = () => [...root.querySelectorAll("button")].map((b) => b.textContent);
async function press(text: string) {
  await act(async () => {
    [...root.querySelectorAll("button")].find((b) => b.textContent === text)!.click();
    await new Promise((r) => setTimeout(r, 0));
  });
}

describe("update flow", () => {
  it("shows the channel and an update button", async () => {
    await act(() => render(<TopBar />, root));
    expect(root.querySelector(".status-text")!.textContent).toBe("daemon 1.0.0 (rolling)");
    expect(buttons()).toContain("Update to 1.1.0");
  });

  it.each([
    [409, { error: "installed by a package manager" }, ["Update needs manual steps"], ["Update failed — retry", "Details"]],
    [500, { error: "checksum mismatch" }, ["Update failed — retry", "Details"], ["Update needs manual steps"]],
  ])("a %i answer", async (status, body, shown, absent) => {
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify(body), { status }));
    await act(() => render(<TopBar />, root));
    await press("Update to 1.1.0");
    for (const b of shown) expect(buttons()).toContain(b);
    for (const b of absent) expect(buttons()).not.toContain(b);
    await press(shown.at(-1)!);
    expect(root.querySelector("dialog .reason")!.textContent).toBe(body.error);
  });

  it("a successful update shows the new version and hides the button", async () => {
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify({ updated: true, version: "1.1.0" })));
    await act(() => render(<TopBar />, root));
    await press("Update to 1.1.0");
    expect(root.querySelector(".status-text")!.textContent).toBe("daemon 1.1.0 (rolling)");
    expect(buttons().some((b) => b?.startsWith("Update"))).toBe(false);
  });
});

describe("openUrl", () => {
  it("clears the opener of the new window", async () => {
    const w = { opener: {} as unknown };
    vi.stubGlobal("open", () => w);
    expect(await openUrl("https://example.org/")).toBe("");
    expect(w.opener).toBeNull();
  });

  it.each([
    [200, {}, ""],
    [500, {}, "Could not open https://example.org/."],
    [400, { error: "only http and https links open" }, "only http and https links open"],
  ])("a refused window asks the daemon (%i)", async (status, body, want) => {
    const sent: string[] = [];
    vi.stubGlobal("open", () => null);
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent.push(`${init.method} ${url} ${init.body}`);
      return new Response(JSON.stringify(body), { status });
    });
    expect(await openUrl("https://example.org/")).toBe(want);
    expect(sent).toEqual(['POST /api/open-url {"url":"https://example.org/"}']);
  });
});
