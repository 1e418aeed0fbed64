/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The daemon embeds ../dist; CMake passes its own --outDir.
export default defineConfig(async ({ mode }) => ({
  // Under vitest (mode "test") esbuild's JSX transform stands in for the
  // preset, whose babel pass takes seconds to load and only the build needs.
  plugins: mode === "test" ? [] : [(await import("@preact/preset-vite")).default()],
  esbuild: mode === "test" ? { jsx: "automatic" as const, jsxImportSource: "preact" } : undefined,
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    // A fresh context per test file inside long-lived workers: a worker
    // loads jsdom once, not once per file.
    pool: "vmForks",
    deps: {
      // Bundled once for the run, so that a context loads one module for
      // each, not the icon set's four thousand files. All of preact goes
      // with them, or the icons would render through a second copy of it;
      // so does any package added later that renders through preact.
      optimizer: {
        web: {
          enabled: true,
          include: [
            "lucide-preact",
            "preact",
            "preact/hooks",
            "preact/jsx-runtime",
            "preact/test-utils",
            "@preact/signals",
            "@floating-ui/dom",
          ],
        },
      },
    },
    setupFiles: ["test/setup.ts"],
    // A hang still fails, but a loaded machine (two busy cores) can take
    // longer than the default 5 s for a test that renders a lot in jsdom.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "test/**/*.test.ts"],
  },
}));
