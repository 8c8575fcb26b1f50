import { afterEach, describe, expect, it } from "vitest";
import {
  DEFAULT_STATUS,
  allBlocked,
  averageLatencyText,
  formatUptime,
  healAge,
  probeChip,
  readStoredStatus,
  serviceRows,
} from "./shieldModel";
import { KEYS } from "../../storage/storage";

describe("shield texts", () => {
  it.each([
    [3725, "1h 2m 5s"],
    [3600, "1h 0m 0s"],
    [125, "2m 5s"],
    [59, "59s"],
    [0, "0s"],
    [-4, "0s"],
    [null, "0s"],
  ])("uptime %s shows %s", (seconds, text) => {
    expect(formatUptime(seconds)).toBe(text);
  });

  it.each([
    [1_000 - 59, "59s ago"],
    [1_000 - 60, "1m ago"],
    [1_000 - 3599, "59m ago"],
    [1_000 - 7300, "2h ago"],
    // A heal time ahead of this clock is shown as just happened.
    [1_030, "0s ago"],
  ])("a heal at %s seen at 1000 is %s", (at, text) => {
    expect(healAge(at, 1_000)).toBe(text);
  });

  it.each([
    [899, "899 ms ping"],
    [900, "Timeout"],
    [999, "Timeout"],
  ])("average latency %s shows %s", (ms, text) => {
    expect(averageLatencyText(ms)).toBe(text);
  });

  it.each([
    ["Roblox Web Portal", "Web"],
    ["Roblox Image/Thumbnail CDN", "CDN"],
    ["Avatars & Icons", "Img"],
    ["Roblox Client CDN", "CDN"],
    ["Discord Gateway", "Voice"],
  ])("probe %s gets the chip %s", (name, chip) => {
    expect(probeChip(name)).toBe(chip);
  });

  it("blocked only when there are results and none reached its target", () => {
    expect(allBlocked([{ reachable: false }, { reachable: false }])).toBe(true);
    expect(allBlocked([{ reachable: false }, { reachable: true }])).toBe(false);
    expect(allBlocked([])).toBe(false);
  });

  it("service rows carry the probed hosts as the program writes their URLs", () => {
    expect(serviceRows(["a.test", "b.test", "127.0.0.1:8443", "d.test"]).map((r) => [r.label, r.url])).toEqual([
      ["Roblox Web", "https://a.test"],
      ["Avatars & Icons", "https://b.test"],
      ["Roblox CDN", "https://127.0.0.1:8443"],
      ["Discord & Voice", "https://d.test"],
    ]);
  });
});

describe("remembered status", () => {
  afterEach(() => localStorage.clear());

  it.each([
    ["nothing stored", null],
    ["corrupt JSON", "{running: tru"],
    ["a number", "5"],
    ["a list", "[]"],
    ["null", "null"],
  ])("%s gives the built-in status", (_what, stored) => {
    if (stored !== null) localStorage.setItem(KEYS.shieldLastStatus, stored);
    expect(readStoredStatus()).toEqual(DEFAULT_STATUS);
  });

  it("a stored status is shown as it was", () => {
    const last = { ...DEFAULT_STATUS, running: true, active_profile: "eg-we", isp_detected: "WE" };
    localStorage.setItem(KEYS.shieldLastStatus, JSON.stringify(last));
    expect(readStoredStatus()).toEqual(last);
  });
});
