// Telemetry, what stays on the computer, and the diagnostics log upload.
import { Lock, ShieldCheck } from "lucide-react";
import { openUrl } from "../../bridge";
import { pageSettings } from "../../backend/settings";
import { inPageLanguage } from "../../backend/unreachable";
import { SettingsSection, SwitchRow } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { LogUpload } from "./useLogUpload";

interface PrivacySectionProps {
  telemetry: boolean;
  onTelemetry: (enabled: boolean) => Promise<void>;
  logs: LogUpload;
}

function openMakerPage(path: string) {
  const url = `${pageSettings().makerSiteUrl.replace(/\/+$/, "")}${path}`;
  openUrl(url).catch(() => window.open(url, "_blank", "noopener,noreferrer"));
}

export function PrivacySection({ telemetry, onTelemetry, logs }: PrivacySectionProps) {
  const { t, isArabic } = useLang();
  const { lastUpload, uploadError, uploading, upload } = logs;
  return (
    <SettingsSection
      icon={<Lock size={17} />}
      title={t("settings.dataPrivacyTitle")}
      subtitle={
        <>
          Read our full{" "}
          <button type="button" className="link-button" onClick={() => openMakerPage("/privacy")}>
            Privacy Policy
          </button>{" "}
          and{" "}
          <button type="button" className="link-button" onClick={() => openMakerPage("/methodology")}>
            Methodology
          </button>{" "}
          to learn how Brolt protects your data.
        </>
      }
    >
      <SwitchRow
        title={t("settings.telemetry")}
        description={t("settings.telemetryDesc")}
        badge={telemetry ? "ACTIVE" : undefined}
        id="telemetry-toggle"
        checked={telemetry}
        onChange={(v) => void onTelemetry(v)}
      />
      <div className="settings-facts">
        <div className="settings-fact" dir="auto">
          <strong>100% Local DB</strong>
          <span>
            Network usage totals and application lists are saved exclusively in local SQLite (<code>usage.db</code>
            ). Zero URLs or browser history are tracked.
          </span>
        </div>
        <div className="settings-fact" dir="auto">
          <strong>Speed Benchmarks</strong>
          <span>
            If opted in, speed scores and regional cloud/DNS latency matrixes are aggregated anonymously for community
            benchmarks.
          </span>
        </div>
        <div className="settings-fact" dir="auto">
          <strong>Stability Checks</strong>
          <span>Periodic lightweight ICMP/TCP pings test line jitter. Zero personal user payloads are inspected.</span>
        </div>
      </div>
      <div className="settings-box">
        <div className="settings-row-text">
          <div className="settings-box-title">
            <ShieldCheck size={15} /> {t("settings.betaLogsTitle")} <span className="pill pill-beta">BETA LOGS</span>
          </div>
          <div className="settings-row-desc">{t("settings.betaLogsDesc")}</div>
          {lastUpload && (
            <div className="settings-row-desc" dir="auto" data-testid="settings-last-upload">
              Uploaded: <code>{lastUpload}</code>
            </div>
          )}
          {uploadError && (
            <div
              className="settings-message settings-message-error"
              role="alert"
              dir="auto"
              data-testid="settings-upload-error"
            >
              {inPageLanguage(uploadError, isArabic)}
            </div>
          )}
          <div className="settings-row-desc" dir="auto">
            Daemon logs contain zero packet contents or credentials.
          </div>
        </div>
        <button type="button" className="button-ghost" disabled={uploading} onClick={() => void upload()}>
          {uploading ? t("common.loading") : t("settings.uploadLogs")}
        </button>
      </div>
    </SettingsSection>
  );
}
