// Measurement, DNS, metered-connection, Windows Update and optimizer commands.
import { invoke, type Invoke } from ".";
import type {
  BenchmarkResult,
  DelayerStatus,
  DnsLatencyResult,
  EndpointLatencyResult,
  MeteredConnectionStatus,
  OptimizerApplyResult,
  OptimizerAudit,
  OptimizerRestoreInfo,
  OptimizerRevertResult,
  SpeedReportSummary,
  SystemDnsInfo,
} from "./records";
import type { Foreign } from "../text/bidi";

export interface SpeedReportRequest {
  selectedTierMbps: number;
  planName: string | null;
  isp: Foreign | null;
  district: Foreign | null;
  city: Foreign | null;
}

// Over another transport for code that takes one in its tests.
export function networkCommands(call: Invoke = invoke) {
  return {
    triggerManualSpeedTest(): Promise<BenchmarkResult> {
      return call("trigger_manual_speed_test");
    },
    generateMySpeedReport(request: SpeedReportRequest): Promise<SpeedReportSummary> {
      return call("generate_my_speed_report", { ...request });
    },
    getConnectionMedium(): Promise<string> {
      return call("get_connection_medium");
    },
    probeEndpointLatency(url: string): Promise<EndpointLatencyResult> {
      return call("probe_endpoint_latency", { url });
    },
    probeDnsLatency(url: string): Promise<DnsLatencyResult> {
      return call("probe_dns_latency", { url });
    },
    getSystemDnsInfo(): Promise<SystemDnsInfo> {
      return call("get_system_dns_info");
    },
    applySystemDns(servers: string[] | null): Promise<null> {
      return call("apply_system_dns", { servers });
    },
    getMeteredConnectionStatus(): Promise<MeteredConnectionStatus> {
      return call("get_metered_connection_status");
    },
    setMeteredConnectionMode(enabled: boolean): Promise<boolean> {
      return call("set_metered_connection_mode", { enabled });
    },
    getWindowsUpdateDelayerStatus(): Promise<DelayerStatus> {
      return call("get_windows_update_delayer_status");
    },
    setWindowsUpdateDelayerMode(enabled: boolean): Promise<boolean> {
      return call("set_windows_update_delayer_mode", { enabled });
    },
    // Clears the update pause in the burn window; refused outside it.
    unpauseWindowsUpdates(): Promise<null> {
      return call("unpause_windows_updates");
    },
    getOptimizerAudit(): Promise<OptimizerAudit> {
      return call("get_optimizer_audit");
    },
    getOptimizerRestoreInfo(): Promise<OptimizerRestoreInfo | null> {
      return call("get_optimizer_restore_info");
    },
    // Fails with the reason when no change could be made now.
    checkNetworkHelper(): Promise<null> {
      return call("check_network_helper");
    },
    applyOptimizerPreset(preset: string, isUnlimited: boolean): Promise<OptimizerApplyResult> {
      return call("apply_optimizer_preset", { preset, isUnlimited });
    },
    revertOptimizerPreset(): Promise<OptimizerRevertResult> {
      return call("revert_optimizer_preset");
    },
  };
}

export const {
  triggerManualSpeedTest,
  generateMySpeedReport,
  getConnectionMedium,
  probeEndpointLatency,
  probeDnsLatency,
  getSystemDnsInfo,
  applySystemDns,
  getMeteredConnectionStatus,
  setMeteredConnectionMode,
  getWindowsUpdateDelayerStatus,
  setWindowsUpdateDelayerMode,
  unpauseWindowsUpdates,
  getOptimizerAudit,
  getOptimizerRestoreInfo,
  checkNetworkHelper,
  applyOptimizerPreset,
  revertOptimizerPreset,
} = networkCommands();
