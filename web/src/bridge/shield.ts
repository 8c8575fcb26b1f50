// The shield add-on's commands.
import { invoke, type Invoke } from ".";
import type { ShieldAutotuneResult, ShieldProbeResult, ShieldStatus } from "./records";

// Over another transport for code that takes one in its tests.
export function shieldCommands(call: Invoke = invoke) {
  return {
    getShieldAddonStatus(): Promise<ShieldStatus> {
      return call("get_shield_addon_status");
    },
    getShieldAutostartStatus(): Promise<boolean> {
      return call("get_shield_autostart_status");
    },
    startShieldAddon(profileId: string | null): Promise<ShieldStatus> {
      return call("start_shield_addon", { profileId });
    },
    stopShieldAddon(): Promise<ShieldStatus> {
      return call("stop_shield_addon");
    },
    restartShieldAddon(): Promise<ShieldStatus> {
      return call("restart_shield_addon");
    },
    setShieldAutostart(enabled: boolean, profileId: string | null): Promise<boolean> {
      return call("set_shield_autostart", { enabled, profileId });
    },
    setShieldWatchdog(enabled: boolean): Promise<ShieldStatus> {
      return call("set_shield_watchdog", { enabled });
    },
    switchShieldProfile(profileId: string): Promise<ShieldStatus> {
      return call("switch_shield_profile", { profileId });
    },
    testShieldProbe(): Promise<ShieldProbeResult[]> {
      return call("test_shield_probe");
    },
    autotuneShieldAddon(): Promise<ShieldAutotuneResult> {
      return call("autotune_shield_addon");
    },
    installShieldAddon(): Promise<ShieldStatus> {
      return call("install_shield_addon");
    },
    openShieldFolder(): Promise<null> {
      return call("open_shield_folder");
    },
  };
}

export const {
  getShieldAddonStatus,
  getShieldAutostartStatus,
  startShieldAddon,
  stopShieldAddon,
  restartShieldAddon,
  setShieldAutostart,
  setShieldWatchdog,
  switchShieldProfile,
  testShieldProbe,
  autotuneShieldAddon,
  installShieldAddon,
  openShieldFolder,
} = shieldCommands();
