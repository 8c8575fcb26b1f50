import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { bundleSources } from "./vite/bundleSources";
import { broltDataModules } from "./vite/dataModules";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Tests run on small synthetic boundary files with the real files' object
// and property names; a deployment build names the real ones.
const testing = !!process.env.VITEST;
const egyptDistrictsFile =
  process.env.BROLT_EGYPT_DISTRICTS_FILE ||
  (testing ? here("./src/geo/fixtures/egyptDistricts.synthetic.json") : undefined);
const egyptAdmin2File =
  process.env.BROLT_EGYPT_ADMIN2_FILE || (testing ? here("./src/geo/fixtures/egy_admin2.synthetic.json") : undefined);

// One module script and one style sheet under /assets, served by the desktop
// program from its own scheme.
export default defineConfig({
  plugins: [
    react(),
    broltDataModules({
      isoCodesFile: process.env.BROLT_ISO_3166_FILE || "/usr/share/iso-codes/json/iso_3166-1.json",
      egyptDistrictsFile,
      egyptAdmin2File,
    }),
    // The package build names the list; packaging checks every source is named in the copyright file.
    bundleSources(process.env.BROLT_BUNDLE_SOURCES_FILE || undefined),
  ],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    sourcemap: false,
    // The desktop's page engine (Qt 6.4 WebEngine) is Chromium 102.
    target: "chrome102",
    cssTarget: "chrome102",
    modulePreload: { polyfill: false },
    // The chunks are read from the program's own memory, never downloaded:
    // the web's 500 kB advice does not apply. This limit still flags a chunk
    // grown several times over (the largest is about 0.9 MB).
    chunkSizeWarningLimit: 4096,
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          include: ["src/**/*.test.{ts,tsx}"],
          environment: "jsdom",
          setupFiles: ["src/testing/setup.ts"],
        },
      },
      {
        // Debian's chromium over the real command bodies: see e2e/README.md.
        extends: true,
        test: {
          name: "browser",
          include: ["e2e/**/*.e2e.test.ts"],
          environment: "node",
          globalSetup: ["e2e/globalSetup.ts"],
          // Each test starts its own bench (browser, program, stand-ins)
          // within its time.
          testTimeout: 240_000,
          hookTimeout: 120_000,
          // A page answers within seconds, but the sanitized program on a
          // machine busy with other builds may take many times longer.
          expect: { poll: { timeout: 45_000 } },
        },
      },
    ],
  },
});
