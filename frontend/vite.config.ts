import { defineConfig } from "vitest/config";
import { resolve } from "node:path";

// Two entry pages: the app (every "main" and "viewer-*" window) and the
// collaboration host page. No inline scripts and no eval in the output: the
// program serves the pages under a content-security policy built from the
// scripts' hashes.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        collabHost: resolve(import.meta.dirname, "src/features/collab/host/index.html"),
      },
      output: {
        // What both pages load (styles, bridge client, window-kind rules) under one plain name.
        manualChunks: (id) => (/\/src\/(styles|bridge|window)\//.test(id) ? "shared" : undefined),
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
