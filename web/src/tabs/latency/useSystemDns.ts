// The system's DNS servers as the program reports them, and making one
// resolver (or the router's default) the system's.
import { useState } from "react";
import { applySystemDns, getSystemDnsInfo } from "../../bridge/network";
import { revealControls } from "../../format";
import { applyFailureText, readSystemDnsInfo, type SystemDnsInfo } from "./latencyView";

export interface ApplyMessage {
  text: string;
  kind: "success" | "error";
}

export function useSystemDns() {
  const [dnsInfo, setDnsInfo] = useState<SystemDnsInfo | null>(null);
  const [applying, setApplying] = useState<string | null>(null);
  const [applyMessage, setApplyMessage] = useState<ApplyMessage | null>(null);

  const readDnsInfo = async () => {
    try {
      const info = readSystemDnsInfo(await getSystemDnsInfo());
      if (info) setDnsInfo(info);
    } catch (e) {
      console.error("[LatencyTab] Failed to fetch system DNS info:", e);
    }
  };

  // Null servers give the choice back to DHCP.
  const apply = async (id: string, servers: string[] | null, name: string) => {
    setApplying(id);
    setApplyMessage(null);
    try {
      await applySystemDns(servers);
      setApplyMessage({
        text:
          servers === null
            ? "DNS reset to Automatic (DHCP)!"
            : `${name} applied to ${revealControls(dnsInfo?.adapter_name) || "network interface"}!`,
        kind: "success",
      });
      await readDnsInfo();
    } catch (e) {
      console.error("[LatencyTab] apply_system_dns failed:", e);
      setApplyMessage({ text: applyFailureText(e), kind: "error" });
    } finally {
      setApplying(null);
    }
  };

  return { dnsInfo, applying, applyMessage, readDnsInfo, apply };
}
