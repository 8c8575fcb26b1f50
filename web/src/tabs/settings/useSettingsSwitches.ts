// The tab's switches and the connection mode: each saves through one command
// of the program or one stored key, and shows the new value once it may.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useState } from "react";
import { emit } from "../../bridge";
import { setMeteredConnectionMode, setWindowsUpdateDelayerMode } from "../../bridge/network";
import {
  saveBroadbandMode,
  saveQuotaPlan,
  setAutostart as saveAutostart,
  setGamingMode,
  setTelemetryOptIn,
} from "../../bridge/settings";
import { clearManualOverride, saveUncappedOverride } from "../../backend/queries";
import type { SignedInUser } from "../../shell/services";
import { KEYS, readStored, writeStored } from "../../storage/storage";
import { changeMode, type BroadbandMode } from "./settingsModel";
import { type SettingsData } from "./useSettingsLoad";

interface SwitchDeps {
  data: SettingsData;
  client: SupabaseClient | undefined;
  user: SignedInUser | null;
  onSaved: () => void;
  onOpenQuotaSetup: () => void;
}

export function useSettingsSwitches({ data, client, user, onSaved, onOpenQuotaSetup }: SwitchDeps) {
  const [autoSuspend, setAutoSuspend] = useState(() => readStored(KEYS.autoSuspend) !== "false");
  const [lowResource, setLowResource] = useState(() => readStored(KEYS.lowResource) === "true");
  const [meteredBusy, setMeteredBusy] = useState(false);
  const [confirmMetered, setConfirmMetered] = useState(false);

  const chooseMode = (next: BroadbandMode) => {
    data.setMode(next);
    void changeMode(next, {
      saveBroadbandMode,
      saveQuotaPlan,
      emit,
      openQuotaSetup: onOpenQuotaSetup,
      saved: onSaved,
      detectedIsp: data.detectedIsp,
      backend:
        client && user
          ? {
              clearManualOverride: () => clearManualOverride(client, user.id),
              saveUncappedOverride: (isp) => saveUncappedOverride(client, user.id, isp),
            }
          : null,
    });
  };

  const toggleAutostart = async (enabled: boolean) => {
    try {
      await saveAutostart(enabled);
      data.setAutostart(enabled);
    } catch (e) {
      console.error("Failed to toggle autostart:", e);
    }
  };

  const toggleTelemetry = async (enabled: boolean) => {
    try {
      await setTelemetryOptIn(enabled);
      data.setTelemetry(enabled);
    } catch (e) {
      console.error("Failed to toggle telemetry opt-in:", e);
    }
  };

  const toggleGaming = (enabled: boolean) => {
    data.setGaming(enabled);
    setGamingMode(enabled).catch((e) => console.error("Failed to set gaming mode:", e));
  };

  const toggleDelayer = (enabled: boolean) => {
    data.setDelayer(enabled);
    setWindowsUpdateDelayerMode(enabled).then(onSaved, (e) =>
      console.error("Failed to set windows update delayer mode:", e),
    );
  };

  const toggleAutoSuspend = (enabled: boolean) => {
    setAutoSuspend(enabled);
    writeStored(KEYS.autoSuspend, String(enabled));
    window.dispatchEvent(new CustomEvent("brolt-auto-suspend-change", { detail: enabled }));
  };

  const toggleLowResource = (enabled: boolean) => {
    setLowResource(enabled);
    writeStored(KEYS.lowResource, String(enabled));
    document.body.classList.toggle("low-resource-mode", enabled);
    window.dispatchEvent(new CustomEvent("brolt-low-resource-change", { detail: enabled }));
  };

  const setMeteredMode = async (enabled: boolean) => {
    setConfirmMetered(false);
    setMeteredBusy(true);
    try {
      await setMeteredConnectionMode(enabled);
      data.setMetered(enabled);
    } catch (e) {
      console.error(enabled ? "Failed to enable metered mode:" : "Failed to disable metered mode:", e);
    } finally {
      setMeteredBusy(false);
    }
  };

  return {
    chooseMode,
    toggleAutostart,
    toggleTelemetry,
    toggleGaming,
    toggleDelayer,
    autoSuspend,
    toggleAutoSuspend,
    lowResource,
    toggleLowResource,
    meteredBusy,
    confirmMetered,
    setConfirmMetered,
    setMeteredMode,
  };
}

export type SettingsSwitches = ReturnType<typeof useSettingsSwitches>;
