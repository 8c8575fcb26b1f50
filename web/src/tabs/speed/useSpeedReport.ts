// The chosen plan tier (kept across visits) and the speed report made
// against it.
import { useEffect, useRef, useState } from "react";
import { generateMySpeedReport } from "../../bridge/network";
import type { ConnectionMeta } from "../../bridge/records";
import { getConnectionMeta } from "../../bridge/settings";
import { KEYS, readStored, writeStored } from "../../storage/storage";
import { parseStoredTier, reportErrorText } from "./speedView";

export interface ReportMessage {
  text: string;
  kind: "success" | "error";
}

export function useSpeedReport() {
  const [tier, setTier] = useState<number | null>(() => parseStoredTier(readStored(KEYS.planSpeedMbps)));
  const [reportBusy, setReportBusy] = useState(false);
  const [reportMessage, setReportMessage] = useState<ReportMessage | null>(null);
  const [tierAlert, setTierAlert] = useState(false);
  const tierRef = useRef<HTMLSelectElement>(null);
  const alertTimer = useRef<number | undefined>(undefined);

  useEffect(() => () => window.clearTimeout(alertTimer.current), []);

  const chooseTier = (value: string) => {
    const n = parseStoredTier(value);
    if (n === null) return;
    setTier(n);
    writeStored(KEYS.planSpeedMbps, String(n));
  };

  const downloadReport = async () => {
    setReportMessage(null);
    if (!tier) {
      setReportMessage({
        text: "Please select your plan tier above before downloading your speed report.",
        kind: "error",
      });
      tierRef.current?.focus();
      setTierAlert(true);
      window.clearTimeout(alertTimer.current);
      alertTimer.current = window.setTimeout(() => setTierAlert(false), 2_500);
      return;
    }
    setReportBusy(true);
    let meta: ConnectionMeta | null;
    try {
      meta = await getConnectionMeta();
    } catch {
      meta = null;
    }
    try {
      const summary = await generateMySpeedReport({
        selectedTierMbps: tier,
        planName: `${tier} Mbps Tier`,
        isp: meta?.isp ?? null,
        district: meta?.district ?? null,
        city: meta?.city ?? null,
      });
      setReportMessage({
        text: `Report saved to Downloads and opened in browser (${summary?.sample_count ?? 0} auto tests).`,
        kind: "success",
      });
    } catch (e) {
      setReportMessage({ text: reportErrorText(e), kind: "error" });
    } finally {
      setReportBusy(false);
    }
  };

  return { tier, chooseTier, tierRef, tierAlert, reportBusy, reportMessage, downloadReport };
}
