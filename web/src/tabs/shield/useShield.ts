// The shield tab's state and actions: the 4-second status poll, the
// remembered status, every control of the add-on, and the DPI telemetry.
import type { ShieldAutotuneResult, ShieldProbeResult, ShieldStatus } from "../../bridge/records";
import { useShieldChecks } from "./useShieldChecks";
import { useAutostart, useNotice, usePowerControls, useWatchdog } from "./useShieldControls";
import { useDpiTelemetry, useMounted, useProfileChoice, useShieldStatus, type ShieldCore } from "./useShieldStatus";

export { BLOCKED_NOTICE } from "./useShieldChecks";

export interface ShieldTabState {
  status: ShieldStatus;
  loading: boolean;
  busy: boolean;
  testing: boolean;
  installing: boolean;
  selectedProfile: string;
  probeResults: ShieldProbeResult[] | null;
  autotuning: boolean;
  autotuneResult: ShieldAutotuneResult | null;
  blockedNotice: string | null;
  autostart: boolean;
  autostartBusy: boolean;
  watchdogBusy: boolean;
  notice: string | null;
}

export interface ShieldActions {
  toggleShield(): Promise<void>;
  reconnect(): Promise<void>;
  toggleAutostart(): Promise<void>;
  toggleWatchdog(): Promise<void>;
  chooseProfile(id: string): Promise<void>;
  checkReachability(): Promise<void>;
  findBestConnection(): Promise<void>;
  install(): Promise<boolean>;
  openFolder(): Promise<void>;
}

export function useShield(): ShieldTabState & ShieldActions {
  const mounted = useMounted();
  const { selectedProfile, setSelectedProfile, selectedRef, follow, select } = useProfileChoice();
  const { status, loading, statusRef, take, poll } = useShieldStatus(mounted, follow);
  const core: ShieldCore = { mounted, statusRef, selectedRef, take, poll };
  const { notice, showNotice } = useNotice(mounted);
  const checks = useShieldChecks(core, setSelectedProfile);
  const power = usePowerControls(core, select, showNotice, checks.clearBlocked);
  const { watchdogBusy, toggleWatchdog } = useWatchdog(core, showNotice);
  const { autostart, autostartBusy, toggleAutostart } = useAutostart(core, showNotice);
  useDpiTelemetry(status, loading);

  return {
    status,
    loading,
    busy: power.busy,
    testing: checks.testing,
    installing: power.installing,
    selectedProfile,
    probeResults: checks.probeResults,
    autotuning: checks.autotuning,
    autotuneResult: checks.autotuneResult,
    blockedNotice: checks.blockedNotice,
    autostart,
    autostartBusy,
    watchdogBusy,
    notice,
    toggleShield: power.toggleShield,
    reconnect: power.reconnect,
    toggleAutostart,
    toggleWatchdog,
    chooseProfile: power.chooseProfile,
    checkReachability: checks.checkReachability,
    findBestConnection: checks.findBestConnection,
    install: power.install,
    openFolder: power.openFolder,
  };
}

export type ShieldState = ShieldTabState & ShieldActions;
