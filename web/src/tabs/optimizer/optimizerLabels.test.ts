import { describe, expect, it } from "vitest";
import { congestionText, meteredLabel, mtuText, phaseLine } from "./optimizerLogic";
import { EN } from "./optimizerTexts";

describe("labels the tab derives from the audit", () => {
  it.each([
    [true, true, EN.meteredHolding],
    [true, false, EN.unmeteredFull],
    [false, true, EN.meteredProtects],
    [false, undefined, EN.disabled],
  ])("metered on an unlimited plan %s, flag %s", (unlimited, metered, expected) => {
    expect(meteredLabel(unlimited, metered, EN)).toBe(expected);
  });

  it.each([
    [null, "default", "1500 Bytes (Optimal: 1492)"],
    [{ congestion_provider: "cubic", is_congestion_optimal: true }, "CUBIC (Optimal)", "1500 Bytes (Optimal: 1492)"],
    [{ congestion_provider: "newreno", current_mtu: 1500, optimal_mtu: 1480 }, "newreno", "1500 Bytes (Optimal: 1480)"],
    [{ current_mtu: 1492, is_mtu_optimal: true }, "default", "1492 Bytes (Aligned)"],
  ])("congestion and MTU rows of %j", (audit, congestion, mtu) => {
    expect(congestionText(audit)).toBe(congestion);
    expect(mtuText(audit)).toBe(mtu);
  });

  it.each([
    ["baseline", EN.phaseBaseline],
    ["applyingRepair", EN.phaseApplyingRepair],
    ["applying", EN.phaseApplying],
    ["verifying", EN.phaseVerifying],
    ["", EN.phaseVerifying],
  ] as const)("names the run step %s", (step, expected) => {
    expect(phaseLine(step, EN)).toBe(expected);
  });
});
