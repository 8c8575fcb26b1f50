// The quota tab's state and commands: the figures of the month, the delayer
// switch, the burn window's unpause, and the telemetry the tab files.
import { useEffect, useMemo, useState } from "react";
import { quotaTelemetryDue, submitQuotaTelemetry } from "../../backend";
import { inDesktopShell, openUrl } from "../../bridge";
import { getConnectionMedium, setWindowsUpdateDelayerMode, unpauseWindowsUpdates } from "../../bridge/network";
import { hasSelfCarePortal, selfCarePortal } from "../../isp";
import {
  FALLBACK_PORTAL_ISP,
  delayerStage,
  matchSyncedRow,
  quotaFigures,
  quotaTelemetryRecord,
} from "../../quota/quotaLogic";
import { isPlaceholder } from "../../shell/derived";
import { KEYS, readStored } from "../../storage/storage";
import type { QuotaTabProps } from "../../shell/viewProps";

// Opens a provider's portal in the default browser, else in a new window.
export async function openPortal(url: string) {
  try {
    await openUrl(url);
  } catch (e) {
    console.warn("[QuotaTab] openUrl via plugin-opener failed, falling back:", e);
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

type Inputs = Pick<
  QuotaTabProps,
  "quota" | "plan" | "quotaUnread" | "onRefresh" | "unlimited" | "syncedRow" | "detectedIspName" | "detectedCountry"
>;

export function useQuotaTab({
  quota,
  plan = null,
  quotaUnread = false,
  onRefresh,
  unlimited,
  syncedRow,
  detectedIspName,
  detectedCountry,
}: Inputs) {
  const [delayerChoice, setDelayerChoice] = useState<boolean | null>(null);
  const [delayerBusy, setDelayerBusy] = useState(false);
  const [burnBusy, setBurnBusy] = useState(false);
  const [burnError, setBurnError] = useState<string | null>(null);
  const [burnDone, setBurnDone] = useState(false);

  const synced = matchSyncedRow(syncedRow, detectedIspName);
  // Every figure the tab shows, days left included, comes from quotaFigures.
  const f = useMemo(
    () =>
      quotaFigures({
        status: quota,
        unlimited,
        synced,
        storedSetupCompleted: readStored(KEYS.quotaSetupCompleted),
        plan,
        unread: quotaUnread,
      }),
    [quota, plan, quotaUnread, unlimited, synced],
  );
  const portalIsp = synced?.isp || detectedIspName || FALLBACK_PORTAL_ISP;
  const portal = selfCarePortal(portalIsp);
  const smartCardShown =
    (hasSelfCarePortal(detectedIspName) || hasSelfCarePortal(synced?.isp)) && synced?.source !== "manual_override";
  const delayerOn = delayerChoice ?? quota?.windows_update_delay_enabled ?? plan?.windows_update_delay_enabled ?? true;
  const stage = delayerStage(unlimited, delayerOn, quota, f.daysLeft, f.remainingGb, f.known);

  // Telemetry, at most every 6 hours; the spacing is checked before asking
  // the program for the medium. A placeholder ISP would file wrong rows.
  const portalIspKnown = !isPlaceholder(portalIsp) && portalIsp !== "Detecting ISP...";
  useEffect(() => {
    if (!inDesktopShell() || !f.known || !(f.totalGb > 0) || unlimited || !portalIspKnown) return;
    if (!quotaTelemetryDue()) return;
    let cancelled = false;
    void (async () => {
      let medium: string | null;
      try {
        medium = await getConnectionMedium();
      } catch {
        medium = null;
      }
      if (cancelled) return;
      const record = quotaTelemetryRecord({ figures: f, unlimited, portalIsp, medium, country: detectedCountry });
      if (record) await submitQuotaTelemetry(record);
    })();
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    f.known,
    f.totalGb,
    unlimited,
    portalIsp,
    f.daysElapsed,
    f.cycleLength,
    f.usedPct,
    f.dailyPace,
    f.daysLeft,
    f.projectedPct,
  ]);

  const switchDelayer = async (enabled: boolean) => {
    setDelayerChoice(enabled);
    setDelayerBusy(true);
    try {
      await setWindowsUpdateDelayerMode(enabled);
      onRefresh();
    } catch (e) {
      console.error("Failed to toggle windows update delayer:", e);
      setDelayerChoice(!enabled);
    } finally {
      setDelayerBusy(false);
    }
  };

  const absorbNow = async () => {
    setBurnBusy(true);
    setBurnError(null);
    try {
      await unpauseWindowsUpdates();
      setBurnDone(true);
      onRefresh();
    } catch (e) {
      console.error("[QuotaTab] Failed to unpause updates for quota burn:", e);
      // The program's refusal, shown where the user pressed.
      setBurnError(typeof e === "string" && e ? e : e instanceof Error && e.message ? e.message : String(e));
    } finally {
      setBurnBusy(false);
    }
  };

  return {
    f,
    synced,
    portalIsp,
    portal,
    smartCardShown,
    delayer: { on: delayerOn, busy: delayerBusy, stage, switchTo: switchDelayer },
    burn: { busy: burnBusy, error: burnError, done: burnDone, absorbNow },
  };
}

export type QuotaTabState = ReturnType<typeof useQuotaTab>;
