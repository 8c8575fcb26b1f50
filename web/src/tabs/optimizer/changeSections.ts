// The changes dialog's sections: each preset setting by the mechanism that
// changes it, with its value before and now.
import type { ResolverEndpoint } from "../../backend/settings";
import type { OptimizerAuditRecord, RestoreInfo } from "./optimizerLogic";
import type { OptimizerTexts } from "./optimizerTexts";

export interface ChangeSection {
  title: string;
  mechanism: string;
  rows: Array<[string, string]>;
  note: string;
}

// Off DHCP with no servers listed, the DNS row shows the Cloudflare pair the
// presets set.
export function changeSections(
  a: OptimizerAuditRecord,
  restore: RestoreInfo | null,
  texts: OptimizerTexts,
  cloudflare: ResolverEndpoint | undefined,
): ChangeSection[] {
  const ins = texts.ins;
  const before = restore
    ? restore.is_dhcp || !restore.dns_servers?.length
      ? ins.dhcpRouterIsp
      : restore.dns_servers.join(", ")
    : ins.ispDefault;
  const now = a.is_dhcp_dns
    ? texts.automaticDhcp
    : a.current_dns?.length
      ? a.current_dns.join(", ")
      : `${cloudflare?.primary ?? ""}, ${cloudflare?.secondary ?? ""}`;
  const eee = a.eee_enabled === false ? ins.eeeOff : a.eee_enabled === true ? ins.eeeOn : ins.eeeUnknown;
  return [
    {
      title: ins.dnsTitle,
      mechanism: "Set-DnsClientServerAddress",
      rows: [
        [texts.baseline, before],
        [texts.currentValue, now],
      ],
      note: ins.dnsNote,
    },
    {
      title: ins.doTitle,
      mechanism: ins.registryDword,
      rows: [
        [ins.key, "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization"],
        ["DODownloadMode:", a.delivery_optimization_p2p === false ? ins.doP2pOff : ins.doP2pOn],
      ],
      note: ins.doNote,
    },
    {
      title: ins.eeeTitle,
      mechanism: ins.adapterHardware,
      rows: [
        [ins.microSleep, eee],
        [ins.latencyImpact, a.eee_enabled === false ? ins.zeroJitter : ins.normalOperation],
      ],
      note: ins.eeeNote,
    },
    {
      title: ins.tcpTitle,
      mechanism: "netsh int tcp",
      rows: [[ins.level, a.tcp_autotuning_level || "normal"]],
      note: ins.tcpNote,
    },
    {
      title: ins.ccTitle,
      mechanism: "netsh int tcp supplemental",
      rows: [
        [ins.currentProvider, a.congestion_provider || ins.defaultWord],
        [ins.optimalTarget, ins.cubicTarget],
      ],
      note: ins.ccNote,
    },
    {
      title: ins.mtuTitle,
      mechanism: "netsh int ipv4 subinterface",
      rows: [
        [ins.currentMtu, String(a.current_mtu ?? 1500)],
        [ins.optimalMtu, `${a.optimal_mtu ?? 1492} ${a.is_mtu_optimal ? ins.aligned : ins.preventsSplits}`],
      ],
      note: ins.mtuNote,
    },
    {
      title: ins.rssTitle,
      mechanism: ins.hardwareOffload,
      rows: [
        [ins.rssLabel, a.rss_enabled === false ? texts.disabled : ins.rssOn],
        [ins.ecnLabel, a.ecn_enabled ? ins.ecnOn : texts.disabled],
      ],
      note: ins.rssNote,
    },
    {
      title: ins.cacheTitle,
      mechanism: "ipconfig /flushdns",
      rows: [],
      note: ins.cacheNote,
    },
  ];
}
