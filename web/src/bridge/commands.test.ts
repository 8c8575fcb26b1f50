import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { Invoke } from ".";
import { downloadCommands } from "./downloads";
import { networkCommands } from "./network";
import { programCommands } from "./program";
import { settingsCommands } from "./settings";
import { shieldCommands } from "./shield";
import { usageCommands } from "./usage";

// The program's own command table: each name with its argument keys, and
// whether the key may be left out.
function programTable(): Map<string, Array<{ key: string; optional: boolean }>> {
  const source = readFileSync(resolve(__dirname, "../../../desktop/core/commands/command_table.cpp"), "utf8");
  const argLists = new Map<string, Array<{ key: string; optional: boolean }>>();
  for (const [, name, body] of source.matchAll(/constexpr ArgSpec (k_\w+)\[\] = \{(.*?)\};/gs)) {
    argLists.set(
      name,
      [...body.matchAll(/\{"(\w+)", ArgType::\w+(, true)?\}/g)].map(([, key, opt]) => ({ key, optional: !!opt })),
    );
  }
  const table = new Map<string, Array<{ key: string; optional: boolean }>>();
  for (const [, command, argList] of source.matchAll(/\{"(\w+)", (kNoArgs|k_\w+), (?:true|false)/g)) {
    table.set(command, argList === "kNoArgs" ? [] : argLists.get(argList)!);
  }
  return table;
}

// Arguments for the functions whose keys depend on what they are given; the
// others send their keys even when called without values.
const SAMPLE_ARGS: Record<string, unknown[]> = {
  getNetworkUsageTotals: ["weekly"],
  saveQuotaPlan: [{ isUnlimited: false, quotaGb: 140, resetDay: 1, startingUsedGb: 0 }],
  saveLocationAndIsp: [{ district: "cairo-nasr-city", isp: "WE", city: "Cairo", country: "EG" }],
  generateMySpeedReport: [{ selectedTierMbps: 100, planName: "100 Mbps Tier", isp: null, district: null, city: null }],
  startSegmentedDownload: ["http://127.0.0.1/file.zip", null, 8],
};

function sentCalls() {
  const calls: Array<{ fn: string; cmd: string; keys: string[] }> = [];
  let current = "";
  const call: Invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ fn: current, cmd, keys: Object.keys(args) });
    return Promise.resolve(null as T);
  };
  const groups = [
    usageCommands(call),
    settingsCommands(call),
    networkCommands(call),
    shieldCommands(call),
    downloadCommands(call),
    programCommands(call),
  ];
  for (const group of groups) {
    for (const [fn, f] of Object.entries(group)) {
      current = fn;
      void (f as (...a: unknown[]) => Promise<unknown>)(...(SAMPLE_ARGS[fn] ?? []));
    }
  }
  return calls;
}

describe("the typed commands", () => {
  const table = programTable();
  const calls = sentCalls();

  it("read the program's table", () => {
    expect(table.size).toBe(96);
    expect(table.get("save_quota_plan")?.map((a) => a.key)).toEqual([
      "isUnlimited",
      "quotaGb",
      "resetDay",
      "startingUsedGb",
    ]);
  });

  it("each send one call", () => {
    expect(new Set(calls.map((c) => c.fn)).size).toBe(calls.length);
  });

  it.each(calls.map((c) => [c.fn, c]))("%s names a command and keys the program reads", (_, c) => {
    const row = table.get(c.cmd);
    expect(row, c.cmd).toBeDefined();
    expect(c.keys.filter((k) => !row!.some((a) => a.key === k))).toEqual([]);
    expect(row!.filter((a) => !a.optional && !c.keys.includes(a.key)).map((a) => a.key)).toEqual([]);
  });
});
