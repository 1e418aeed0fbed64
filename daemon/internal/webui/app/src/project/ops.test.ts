// @vitest-environment node
import { describe, expect, it } from "vitest";
import { providerFacts } from "./ops";

describe("provider facts", () => {
  const local = (status: object) => ({ id: "local", label: "Local System", capabilities: { oneOffPrompt: true }, status });
  const boxed = (status: object) => ({ id: "zorvane", label: "Zorvane", status });
  const missing = "no agent CLI found on the daemon's PATH (looked for claude, codex)";

  it.each([
    ["one available provider is enough", [boxed({ state: "unavailable", reason: "zorvane binary not found on PATH" }), local({ state: "available" })], true, ""],
    [
      "none available: each one's reason, by its label",
      [boxed({ state: "unavailable", reason: "zorvane binary not found on PATH" }), local({ state: "unavailable", reason: missing })],
      false,
      `Zorvane: zorvane binary not found on PATH\nLocal System: ${missing}`,
    ],
    ["a reason without a label names the provider by its id; no reason adds nothing", [{ id: "x", status: { state: "unavailable", reason: " why " } }, boxed({ state: "unavailable" })], false, "x: why"],
    ["no providers: nothing to start a session with", [], false, ""],
  ])("%s", (_, list, available, why) => {
    expect(providerFacts(list)).toMatchObject({ available, why });
  });

  it("keeps each provider's capabilities, and ignores an answer that is not a list", () => {
    expect(providerFacts([local({ state: "available" }), { label: "no id" }])?.caps).toEqual({ local: { oneOffPrompt: true } });
    expect(providerFacts({})).toBeNull();
    expect(providerFacts(null)).toBeNull();
  });
});
