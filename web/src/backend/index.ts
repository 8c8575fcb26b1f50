export { authSourceOf, type AuthSource, type AuthUser } from "./auth";
export { backendClient, createBackendClient } from "./client";
export {
  clearManualOverride,
  fetchCloudSpeedTests,
  fetchIspAccountStatus,
  saveUncappedOverride,
  type CloudSpeedTest,
  type IspAccountRow,
} from "./queries";
export { pageSettings, type PageSettings, type Portal, type PortalId } from "./settings";
export {
  submitDpiTelemetry,
  submitLatencyTelemetry,
  quotaTelemetryDue,
  submitQuotaTelemetry,
  telemetryConsent,
  type DpiTelemetry,
  type LatencyContext,
  type LatencyTarget,
  type QuotaTelemetry,
} from "./telemetry";
