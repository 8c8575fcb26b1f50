// The records the pages read (src/bridge/records.ts) against what the
// program writes: brolt-test-record-samples prints each record through its
// real writer, once with every optional value set and every list holding an
// item, once as the record starts out. A key renamed on either side fails
// here instead of in a page that happens to read it.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { buildDir } from "./harness";

// Interfaces that declare only the keys the pages read of a larger record.
const PARTIAL = new Set(["DelayerStatus", "OptimizerRestoreInfo"]);

function programSamples(): Record<string, [unknown, unknown]> {
  const path = resolve(buildDir(), "testing", "records", "brolt-test-record-samples");
  if (!existsSync(path))
    throw new Error(`brolt-test-record-samples not found at ${path}: build it first (scripts/test does)`);
  return JSON.parse(execFileSync(path, { encoding: "utf8" }));
}

function pageInterfaces(): Map<string, ts.InterfaceDeclaration> {
  const file = fileURLToPath(new URL("../src/bridge/records.ts", import.meta.url));
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const found = new Map<string, ts.InterfaceDeclaration>();
  for (const statement of source.statements) {
    if (ts.isInterfaceDeclaration(statement)) found.set(statement.name.text, statement);
  }
  return found;
}

class RecordCheck {
  readonly problems: string[] = [];
  // Per interface, the keys some sample wrote: a declared key no sample
  // writes is a key the program does not have.
  readonly written = new Map<string, Set<string>>();

  constructor(private readonly interfaces: Map<string, ts.InterfaceDeclaration>) {}

  record(value: unknown, name: string, at: string) {
    const decl = this.interfaces.get(name)!;
    if (typeof value !== "object" || value === null || Array.isArray(value)) {
      this.problems.push(`${at}: the program writes ${JSON.stringify(value)}, the pages expect ${name}`);
      return;
    }
    const seen = this.written.get(name) ?? new Set<string>();
    this.written.set(name, seen);
    const declared = new Set<string>();
    for (const member of decl.members) {
      if (!ts.isPropertySignature(member) || !member.type) continue;
      const key = member.name.getText();
      declared.add(key);
      if (!(key in value)) {
        if (!member.questionToken) this.problems.push(`${at}.${key}: declared by ${name}, not written by the program`);
        continue;
      }
      seen.add(key);
      this.value((value as Record<string, unknown>)[key], member.type, `${at}.${key}`);
    }
    if (PARTIAL.has(name)) return;
    for (const key of Object.keys(value)) {
      if (!declared.has(key)) this.problems.push(`${at}.${key}: written by the program, not declared by ${name}`);
    }
  }

  private value(value: unknown, type: ts.TypeNode, at: string) {
    const problem = this.mismatch(value, type, at);
    if (problem) this.problems.push(problem);
  }

  // Why `value` is not of `type`, or nothing; an interface is checked key by
  // key, with its own problems.
  private mismatch(value: unknown, type: ts.TypeNode, at: string): string | undefined {
    const wrong = `${at}: the program writes ${JSON.stringify(value)}, the pages expect ${type.getText()}`;
    if (ts.isUnionTypeNode(type)) {
      return type.types.some((t) => this.mismatch(value, t, at) === undefined) ? undefined : wrong;
    }
    if (ts.isLiteralTypeNode(type) && type.literal.kind === ts.SyntaxKind.NullKeyword) {
      return value === null ? undefined : wrong;
    }
    if (ts.isArrayTypeNode(type)) {
      if (!Array.isArray(value)) return wrong;
      value.forEach((item, i) => this.value(item, type.elementType, `${at}[${i}]`));
      return undefined;
    }
    if (ts.isTypeReferenceNode(type) && this.interfaces.has(type.typeName.getText())) {
      if (typeof value !== "object" || value === null || Array.isArray(value)) return wrong;
      this.record(value, type.typeName.getText(), at);
      return undefined;
    }
    // Text from outside the pages, passed on by the program: a string.
    if (ts.isTypeReferenceNode(type) && type.typeName.getText() === "Foreign") {
      return typeof value === "string" ? undefined : wrong;
    }
    const kinds: Partial<Record<ts.SyntaxKind, string>> = {
      [ts.SyntaxKind.NumberKeyword]: "number",
      [ts.SyntaxKind.StringKeyword]: "string",
      [ts.SyntaxKind.BooleanKeyword]: "boolean",
    };
    const kind = kinds[type.kind];
    if (!kind) return `${at}: the check does not know the type ${type.getText()}`;
    return typeof value === kind ? undefined : wrong;
  }
}

describe("the pages' records", () => {
  const interfaces = pageInterfaces();
  const samples = programSamples();
  const names = Object.keys(samples).filter((n) => interfaces.has(n));
  const check = new RecordCheck(interfaces);
  const problems = new Map<string, string[]>();
  for (const name of names) {
    const before = check.problems.length;
    const [full, empty] = samples[name];
    check.record(full, name, `${name} (full)`);
    check.record(empty, name, `${name} (empty)`);
    problems.set(name, check.problems.slice(before));
  }

  it("name the program's records", () => {
    expect(Object.keys(samples).filter((n) => !interfaces.has(n))).toEqual([]);
    expect(names.length).toBeGreaterThan(30);
  });

  it.each(names)("%s has the keys and kinds the program writes", (name) => {
    expect(problems.get(name)).toEqual([]);
  });

  it("declare no key or record the program never writes", () => {
    const unwritten: string[] = [];
    for (const [name, decl] of interfaces) {
      const seen = check.written.get(name);
      if (!seen) {
        unwritten.push(`${name}: no sample of the program's writer reaches it`);
        continue;
      }
      for (const member of decl.members) {
        const key = member.name?.getText();
        if (key && !seen.has(key)) unwritten.push(`${name}.${key}`);
      }
    }
    expect(unwritten).toEqual([]);
  });
});
