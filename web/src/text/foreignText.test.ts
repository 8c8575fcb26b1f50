// @vitest-environment node
// The lint rule that keeps text from outside out of templates, joins and
// translations: the compiler lets these make a string of anything, so a
// rule that stopped finding the Foreign type would let every one through.
// And the rule that keeps this folder free of imports, so that every folder
// may import it.
import { ESLint } from "eslint";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const web = fileURLToPath(new URL("../..", import.meta.url));
// The sample is no file of the project: it gets the project's settings.
const eslint = new ESLint({
  cwd: web,
  overrideConfig: {
    files: ["src/tabs/*/foreignSample.ts", "src/text/importSample.ts"],
    languageOptions: {
      parserOptions: {
        projectService: { allowDefaultProject: ["src/tabs/*/foreignSample.ts", "src/text/importSample.ts"] },
      },
    },
  },
});

const header = [
  'import type { DownloadTask } from "../../bridge/records";',
  'import { isolateName, rawText, revealControls, type Foreign } from "../../format";',
  "declare const task: DownloadTask;",
  "declare const other: DownloadTask;",
  "declare function t(key: string, values?: Record<string, unknown>): string;",
  "declare function isText(x: unknown): x is string;",
  "declare function isName(x: unknown): x is Foreign;",
];

// Each line a case: the leaks, then what the pages are meant to write.
const leaks = [
  "export const a = `Saved ${task.filename}`;",
  'export const b = "Adapter: " + task.dest_path;',
  "export const c = String(task.url);",
  'export const d = task.worker_logs.join("\\n");',
  "export const e = JSON.stringify(task.filename);",
  'export const f = t("turbo.saved", { name: task.filename });',
  'export const g = typeof task.error === "string" ? task.error : "";',
  "export const h = isText(task.filename) ? task.filename : null;",
  "export let i = ''; i += task.filename;",
  "export const j = task.filename.toString();",
];
const sound = [
  "export const k = `Saved ${revealControls(task.filename)}`;",
  "export const l = `${rawText(task.filename)}-1`;",
  'export const m = t("turbo.saved", { name: isolateName(task.filename) });',
  "export const n = task.filename === other.filename;",
  "export const o = isName(task.error) ? task.error : null;",
  'export const p = task.worker_logs.map(revealControls).join("\\n");',
];

describe("text from outside in a template, a join or a translation", { timeout: 180_000 }, () => {
  it("fails lint, and the helpers' forms pass", async () => {
    const code = [...header, ...leaks, ...sound].join("\n");
    const [result] = await eslint.lintText(code, { filePath: `${web}/src/tabs/downloads/foreignSample.ts` });
    expect(result.messages.filter((m) => m.ruleId !== "brolt/foreign-text")).toEqual([]);
    const flagged = new Set(result.messages.map((m) => m.line - header.length - 1));
    expect(leaks.filter((_, i) => !flagged.has(i))).toEqual([]);
    expect(sound.filter((_, i) => flagged.has(leaks.length + i))).toEqual([]);
  });
});

describe("the folder of the Foreign type", { timeout: 180_000 }, () => {
  it("imports no other folder of the pages", async () => {
    const code = [
      'import { formatBytes } from "../format/numbers";',
      'import type { ShieldStatus } from "../bridge/records";',
      'import { isolate } from "./bidi";',
      "export const a = (s: ShieldStatus) => isolate(formatBytes(s.uptime_seconds ?? 0));",
    ].join("\n");
    const [result] = await eslint.lintText(code, { filePath: `${web}/src/text/importSample.ts` });
    expect(result.messages.map((m) => [m.line, m.ruleId])).toEqual([
      [1, "no-restricted-imports"],
      [2, "no-restricted-imports"],
    ]);
  });
});
