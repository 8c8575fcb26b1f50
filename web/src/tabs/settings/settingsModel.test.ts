import { describe, expect, it } from "vitest";
import type { QuotaPolicy } from "../../shell/services";
import {
  districtBadge,
  failureText,
  isKnown,
  isUnmetered,
  policyBadge,
  policyLine,
  releaseDate,
  showsGroup,
  updateCheckMessage,
  type Group,
} from "./settingsModel";

// Keys come back as they are, so the tables read the chosen texts.
const t = (key: string) => key;

const capped: QuotaPolicy = { code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" };
const ispRule: QuotaPolicy = { ...capped, capDetails: "250 GB fair use", overrideSource: "isp_override" };
const open: QuotaPolicy = { code: "DE", name: "Germany", hasQuotaCap: false, quotaPolicy: "Unlimited" };

describe("failure text", () => {
  it.each([
    ["Error: service not installed", "service not installed"],
    ["error:   Access denied", "Access denied"],
    ["ERROR:x", "x"],
    ["The service said Error: later", "The service said Error: later"],
    [new Error("Error: from a thrown error"), "from a thrown error"],
    [42, "42"],
  ])("%s", (input, shown) => expect(failureText(input)).toBe(shown));
});

describe("placeholders", () => {
  it.each(["", "Auto-detected ISP", "Detected City", "Unknown", "—", "EG011101", "EG-0101", "LK-11", null, undefined])(
    "%s is not known",
    (text) => expect(isKnown(text)).toBe(false),
  );
  it("a real name is known", () => expect(isKnown("EG-0123")).toBe(true));
});

describe("connection group", () => {
  it.each([
    ["unlimited", capped, "settings.policyUncapped — settings.unmeteredPolicyApplied"],
    ["capped", open, "settings.policyCapped — settings.meteredPolicyApplied"],
    ["auto", ispRule, "Capped — 250 GB fair use"],
    ["auto", capped, "Capped — settings.meteredPolicyApplied"],
    ["auto", open, "Unlimited — settings.unmeteredPolicyApplied"],
    ["auto", null, "settings.policyUncapped — settings.unmeteredPolicyApplied"],
  ] as const)("policy line for %s", (mode, policy, line) => expect(policyLine(t, mode, policy)).toBe(line));

  it.each([
    ["auto", open, true],
    ["auto", capped, false],
    ["auto", null, false],
    ["unlimited", capped, true],
    ["capped", open, false],
  ] as const)("%s with %o is unmetered: %s", (mode, policy, unmetered) =>
    expect(isUnmetered(mode, policy)).toBe(unmetered),
  );

  it.each([
    [ispRule, "manual_override", "capped", "isp"],
    [capped, "manual_override", "unlimited", "manual"],
    [capped, "manual_override", "auto", null],
    [capped, "te_sync", "unlimited", null],
  ] as const)("badge %#", (policy, source, mode, badge) => expect(policyBadge(policy, source, mode)).toBe(badge));

  it.each([
    ["EG-0123", "Nasr City", "Cairo", "Nasr City"],
    ["EG-0123", "", "Cairo", "EG-0123, Cairo"],
    ["EG-0123", "", null, "EG-0123"],
    ["EG-0101", "Somewhere", "Cairo", null],
    [null, "Label", "Cairo", null],
  ])("district %s with label %s", (id, label, city, shown) => expect(districtBadge(id, label, city)).toBe(shown));
});

describe("updates", () => {
  it.each([
    ["2026-03-01T10:00:00Z", "2026-03-01"],
    ["2026-03-01", "2026-03-01"],
    ["", null],
    [null, null],
  ])("release date %s", (pub, shown) => expect(releaseDate(pub)).toBe(shown));

  const info = (has_update: boolean, current_version: string) => ({
    has_update,
    current_version,
    latest_version: "1.5.0",
    release_notes: null,
    pub_date: null,
  });
  it.each([
    [info(true, "1.4.2"), "1.4.2", { text: "New update available: v1.5.0", kind: "info" }],
    [info(false, "1.4.2"), "1.0.0", { text: "Brolt is up to date (v1.4.2).", kind: "success" }],
    [info(false, ""), "1.4.1", { text: "Brolt is up to date (v1.4.1).", kind: "success" }],
    [null, null, { text: "Brolt is up to date.", kind: "success" }],
  ])("check answer %# reads as its message", (answer, shown, message) =>
    expect(updateCheckMessage(answer, shown)).toEqual(message),
  );
});

describe("categories", () => {
  const groups: Group[] = ["system", "service", "updates", "connection", "performance", "privacy"];
  it.each([
    ["all", groups],
    ["system", ["system", "service", "updates"]],
    ["network", ["connection"]],
    ["performance", ["performance"]],
    ["privacy", ["privacy"]],
  ] as const)("%s", (category, shown) => expect(groups.filter((g) => showsGroup(category, g))).toEqual(shown));
});
