// Lint for the pages: the recommended JavaScript and TypeScript rules and the
// rules of hooks; formatting is Prettier's job.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";
import { foreignText } from "./lint/foreignText.js";

// Local storage is kept in one place: src/storage/storage.ts names every key
// in its KEYS table and holds the only calls on the storage itself. A stored
// name written anywhere else would let two spellings of a key drift apart,
// so the names are read from that table here.
const storageTable = readFileSync(join(import.meta.dirname, "src/storage/storage.ts"), "utf8");
const storedNames = [...storageTable.matchAll(/^ {2}\w+: "([^"]+)",$/gm)].map((m) => m[1]);
if (!storageTable.includes("export const KEYS = {") || storedNames.length === 0) {
  throw new Error("eslint.config.js: no KEYS table read from src/storage/storage.ts");
}
const storedName = `/^(${storedNames.map((n) => n.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&")).join("|")})$/`;
const storageMessage =
  "Local storage goes through readStored, writeStored or removeStored with a name from KEYS (src/storage/storage.ts).";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore marks an argument a placeholder keeps for its callers.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  // Each tab and each dialog stands alone: it is built from the components,
  // the shell and the shared folders, never from another tab or dialog; the
  // shared folders import no view at all. The shell puts them together.
  {
    files: ["src/tabs/*/*.{ts,tsx}"],
    ignores: ["**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { regex: "^\\.\\./[^.]", message: "A tab does not import another tab." },
            { regex: "/dialogs/", message: "A tab does not import a dialog: ask the shell to open it." },
          ],
        },
      ],
    },
  },
  {
    files: ["src/dialogs/*/*.{ts,tsx}"],
    ignores: ["**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { regex: "^\\.\\./[^.]", message: "A dialog does not import another dialog." },
            { regex: "/tabs/", message: "A dialog does not import a tab: move what both use to a shared folder." },
          ],
        },
      ],
    },
  },
  {
    files: ["src/*/*.{ts,tsx}"],
    ignores: ["src/shell/**", "src/tabs/**", "src/dialogs/**", "**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { regex: "/(tabs|dialogs)/", message: "Shared code does not import a view." },
            {
              regex: "/shell/",
              message: "Shared code does not import the shell: keep what both use in a shared folder.",
            },
          ],
        },
      ],
    },
  },
  // The Foreign type and the bidirectional helpers are imported by every
  // folder, the records and the storage among them: a folder they imported
  // would import them back.
  {
    files: ["src/text/*.{ts,tsx}"],
    ignores: ["**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: [{ regex: "^\\.\\./", message: "text/ imports no other folder of the pages." }] },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/storage/storage.ts", "src/testing/**", "**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-syntax": [
        "error",
        { selector: "Identifier[name=/^(localStorage|sessionStorage)$/]", message: storageMessage },
        // An event of the same name as a key is no use of the key.
        {
          selector: `Literal[value=${storedName}]:not(NewExpression[callee.name=/Event$/] > Literal)`,
          message: storageMessage,
        },
        { selector: `Identifier[name=${storedName}]`, message: storageMessage },
      ],
    },
  },
  // Names, links and paths from outside reach the eye only through
  // revealControls (the compiler keeps them out of views and string slots;
  // this rule out of templates and joins).
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/testing/**", "**/*.test.{ts,tsx}"],
    languageOptions: { parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname } },
    plugins: { brolt: { rules: { "foreign-text": foreignText } } },
    rules: { "brolt/foreign-text": "error" },
  },
  {
    // The browser tests reach page globals that only the test page defines.
    files: ["e2e/**/*.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
  // A page test starts from a state of its own: its bench comes from the
  // `openBench` of e2e/flow.ts, closed when the test ends however it ends,
  // and nothing is carried from one test to the next by hooks.
  {
    files: ["e2e/**/*.e2e.test.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: "MemberExpression[object.name='Bench'][property.name='open']",
          message: "Open the bench with the test's openBench (e2e/flow.ts).",
        },
      ],
      "no-restricted-imports": [
        "error",
        {
          paths: [
            {
              name: "vitest",
              importNames: ["beforeAll", "afterAll", "beforeEach", "afterEach"],
              message: "Each page test sets up its own state: use the test's openBench and onTestFinished.",
            },
          ],
        },
      ],
    },
  },
);
