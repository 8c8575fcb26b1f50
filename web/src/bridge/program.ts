// The desktop program's own commands: its windows, version and updates, and
// the background service.
import { invoke, type Invoke } from ".";
import type { ServiceStatus, UpdateInfo } from "./records";

// Over another transport for code that takes one in its tests.
export function programCommands(call: Invoke = invoke) {
  return {
    openDashboard(): Promise<null> {
      return call("open_dashboard");
    },
    openDashboardWindow(tab: string): Promise<null> {
      return call("open_dashboard_window", { tab });
    },
    hideWindow(window: string): Promise<null> {
      return call("hide_window", { window });
    },
    minimizeWindow(window: string): Promise<null> {
      return call("minimize_window", { window });
    },
    getAppVersion(): Promise<string> {
      return call("get_app_version");
    },
    // Always false: the program has no test mode.
    getTestModeStatus(): Promise<boolean> {
      return call("get_test_mode_status");
    },
    checkForAppUpdates(): Promise<UpdateInfo> {
      return call("check_for_app_updates");
    },
    // On success the program exits to install the update and never answers.
    stageVerifiedUpdate(): Promise<null> {
      return call("stage_verified_update");
    },
    launchUninstaller(): Promise<null> {
      return call("launch_uninstaller");
    },
    getServiceStatus(): Promise<ServiceStatus> {
      return call("get_service_status");
    },
    installBroltService(): Promise<ServiceStatus> {
      return call("install_brolt_service");
    },
    startBroltService(): Promise<ServiceStatus> {
      return call("start_brolt_service");
    },
    stopBroltService(): Promise<ServiceStatus> {
      return call("stop_brolt_service");
    },
    restartBroltService(): Promise<ServiceStatus> {
      return call("restart_brolt_service");
    },
  };
}

export const {
  openDashboard,
  openDashboardWindow,
  hideWindow,
  minimizeWindow,
  getAppVersion,
  getTestModeStatus,
  checkForAppUpdates,
  stageVerifiedUpdate,
  launchUninstaller,
  getServiceStatus,
  installBroltService,
  startBroltService,
  stopBroltService,
  restartBroltService,
} = programCommands();
