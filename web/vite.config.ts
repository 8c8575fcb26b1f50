import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One module script and one style sheet under /assets, served by the desktop
// program from its own scheme.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["src/testing/setup.ts"],
  },
});
