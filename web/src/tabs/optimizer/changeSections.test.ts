import { describe, expect, it } from "vitest";
import { changeSections } from "./changeSections";
import type { OptimizerAuditRecord, RestoreInfo } from "./optimizerLogic";
import { EN } from "./optimizerTexts";

const CLOUDFLARE = { primary: "1.1.1.1", secondary: "1.0.0.1", url: "http://127.0.0.1:8/dns-query" };
const dnsRows = (a: OptimizerAuditRecord, restore: RestoreInfo | null) =>
  changeSections(a, restore, EN, CLOUDFLARE)[0].rows.map(([, v]) => v);

describe("inspector sections", () => {
  it.each([
    ["an empty audit, no restore point", {}, null, ["ISP Default (DHCP)", "1.1.1.1, 1.0.0.1"]],
    ["DHCP before and now", { is_dhcp_dns: true }, { is_dhcp: true }, ["DHCP (Router / ISP)", "Automatic (DHCP)"]],
    [
      "servers before and now",
      { is_dhcp_dns: false, current_dns: ["1.1.1.1", "1.0.0.1"] },
      { is_dhcp: false, dns_servers: ["192.168.1.1"] },
      ["192.168.1.1", "1.1.1.1, 1.0.0.1"],
    ],
    [
      "a restore point without servers",
      { current_dns: ["9.9.9.9"] },
      { is_dhcp: false, dns_servers: [] },
      ["DHCP (Router / ISP)", "9.9.9.9"],
    ],
  ] as Array<[string, OptimizerAuditRecord, RestoreInfo | null, string[]]>)(
    "DNS before and now: %s",
    (_, a, r, rows) => {
      expect(dnsRows(a, r)).toEqual(rows);
    },
  );

  it("takes the stated fallbacks for an empty audit and follows the one given", () => {
    const values = (a: OptimizerAuditRecord) =>
      Object.fromEntries(changeSections(a, null, EN, CLOUDFLARE).map((s) => [s.title, s.rows.map(([, v]) => v)]));
    expect(values({})).toMatchObject({
      [EN.ins.eeeTitle]: [EN.ins.eeeUnknown, EN.ins.normalOperation],
      [EN.ins.tcpTitle]: ["normal"],
      [EN.ins.mtuTitle]: ["1500", `1492 ${EN.ins.preventsSplits}`],
      [EN.ins.rssTitle]: [EN.ins.rssOn, EN.disabled],
    });
    expect(
      values({
        eee_enabled: false,
        tcp_autotuning_level: "experimental",
        current_mtu: 1492,
        is_mtu_optimal: true,
        rss_enabled: false,
        ecn_enabled: true,
      }),
    ).toMatchObject({
      [EN.ins.eeeTitle]: [EN.ins.eeeOff, EN.ins.zeroJitter],
      [EN.ins.tcpTitle]: ["experimental"],
      [EN.ins.mtuTitle]: ["1492", `1492 ${EN.ins.aligned}`],
      [EN.ins.rssTitle]: [EN.disabled, EN.ins.ecnOn],
    });
  });
});
