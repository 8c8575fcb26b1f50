// @vitest-environment node
// The lint rule that keeps every stored name in KEYS and every storage call
// in storage.ts: it reads the names from the table, so a table it could not
// read would let any spelling through.
import { ESLint } from "eslint";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const web = fileURLToPath(new URL("../..", import.meta.url));
// The samples are no files of the project, so the rule that needs its types is off.
const eslint = new ESLint({
  cwd: web,
  overrideConfig: {
    languageOptions: { parserOptions: { projectService: false } },
    rules: { "brolt/foreign-text": "off" },
  },
});

async function storageFindings(code: string, file: string): Promise<number[]> {
  const [result] = await eslint.lintText(code, { filePath: `${web}/${file}` });
  return result.messages.filter((m) => m.ruleId === "no-restricted-syntax").map((m) => m.line);
}

// Linting loads the TypeScript parser: slow when the whole suite shares the machine.
describe("stored names outside the KEYS table", { timeout: 180_000 }, () => {
  const product = [
    'const a = "brolt_detected_isp";',
    'const b = "brolt-lang";',
    "const c = { broltSessionId: 1 };",
    'const d = localStorage.getItem("x");',
    "const e = window.sessionStorage;",
    'const f = new CustomEvent("broltLocationVerified");',
    'const g = "broltDistrictChanged";',
    'import { KEYS, readStored } from "../../storage/storage";\nconst h = readStored(KEYS.isp);',
  ].join("\n");

  it("fail lint in a view or a shared folder, and names from KEYS or events do not", async () => {
    expect(await storageFindings(product, "src/tabs/speed/sample.ts")).toEqual([1, 2, 3, 4, 5]);
    expect(await storageFindings(product, "src/auth/sample.ts")).toEqual([1, 2, 3, 4, 5]);
  });

  it("pass in the table's own file and in tests", async () => {
    expect(await storageFindings(product, "src/storage/storage.ts")).toEqual([]);
    expect(await storageFindings(product, "src/tabs/speed/sample.test.ts")).toEqual([]);
  });
});
