// Builds the pages once for every browser test, with the synthetic boundary
// files the unit tests use.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";
import { harnessBinary } from "./harness";

export default async function setup(project: TestProject) {
  harnessBinary(); // fail early, with the reason, when it is not built
  const outDir = mkdtempSync(join(tmpdir(), "brolt-bench-pages-"));
  // The production build the program carries, not React's development one
  // that the test environment's NODE_ENV would select.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({
      configFile: fileURLToPath(new URL("../vite.config.ts", import.meta.url)),
      root: fileURLToPath(new URL("..", import.meta.url)),
      mode: "production",
      logLevel: "warn",
      // The program's pages, and pages that show one dialog of them alone.
      build: {
        outDir,
        emptyOutDir: true,
        rollupOptions: {
          input: {
            index: fileURLToPath(new URL("../index.html", import.meta.url)),
            picker: fileURLToPath(new URL("./pages/picker.html", import.meta.url)),
          },
        },
      },
    });
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
  project.provide("benchDist", outDir);
  return () => rmSync(outDir, { recursive: true, force: true });
}

declare module "vitest" {
  export interface ProvidedContext {
    benchDist: string;
  }
}
