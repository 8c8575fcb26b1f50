// The top of the speed tab: what went wrong with the last test, the four
// figures, the throttle state and the Wi-Fi bottleneck notice.
import { Activity, AlertTriangle, ArrowDown, ArrowUp, Gauge, ShieldAlert, Wifi, X } from "lucide-react";
import type { BenchmarkResult } from "../../bridge/records";
import { Panel } from "../../components";
import { formatDateTime, formatSpeed, isolateDate } from "../../format";
import { useLang } from "../../i18n/useLang";
import { MeasureNotice, MeasureTiles } from "../../measure";
import { justRanKey } from "../../shell/derived";
import { StatusBadge } from "./StatusBadge";
import type { TopFigures } from "./speedView";

export function SpeedNotices({
  testError,
  result,
  rateLimited,
}: {
  testError: string | null;
  result: BenchmarkResult | null;
  rateLimited: boolean;
}) {
  return (
    <>
      {testError !== null && (
        <MeasureNotice
          tone="rose"
          role="alert"
          dir="auto"
          testId="speed-test-error"
          icon={<AlertTriangle size={16} aria-hidden />}
        >
          Test error: {testError}
        </MeasureNotice>
      )}
      {result?.vpn_warning && (
        <MeasureNotice tone="amber" testId="speed-vpn-warning" icon={<ShieldAlert size={16} aria-hidden />}>
          {result.vpn_warning}
        </MeasureNotice>
      )}
      {rateLimited && (
        <MeasureNotice tone="orange" testId="speed-rate-limited" icon={<AlertTriangle size={16} aria-hidden />}>
          Cloudflare rate limit reached (HTTP 429). The test was throttled by the remote server — wait a moment before
          re-testing.
        </MeasureNotice>
      )}
    </>
  );
}

// `unread`: no test to show, and the history cannot be read: a dash, not a
// zero, for each figure no latency `sample` gives either.
export function SpeedTiles({ figures, unread, sample }: { figures: TopFigures; unread: boolean; sample: boolean }) {
  const { t } = useLang();
  const ms = t("common.ms");
  const pingDash = unread && !sample;
  return (
    <MeasureTiles
      tiles={[
        {
          accent: "emerald",
          icon: <ArrowDown size={14} aria-hidden />,
          label: t("common.download"),
          valueTestId: "speed-download",
          value: unread ? "—" : figures.rateLimited ? "0.00" : formatSpeed(figures.download),
          unit: unread ? undefined : figures.rateLimited ? "Mbps (429)" : t("common.mbps"),
        },
        {
          accent: "cyan",
          icon: <ArrowUp size={14} aria-hidden />,
          label: t("common.upload"),
          valueTestId: "speed-upload",
          value: unread ? "—" : formatSpeed(figures.upload),
          unit: unread ? undefined : t("common.mbps"),
        },
        {
          accent: "purple",
          icon: <Gauge size={14} aria-hidden />,
          label: t("common.ping"),
          valueTestId: "speed-ping",
          value: pingDash ? "—" : Math.round(figures.ping),
          unit: pingDash ? undefined : ms,
        },
        {
          accent: "amber",
          icon: <Activity size={14} aria-hidden />,
          label: t("common.jitter"),
          valueTestId: "speed-jitter",
          value: pingDash ? "—" : Math.round(figures.jitter),
          unit: pingDash ? undefined : ms,
        },
      ]}
    />
  );
}

export function SpeedStatusLine({
  status,
  justRan,
  recordedAt,
}: {
  status: string;
  // The result of a test run here, if one was.
  justRan: BenchmarkResult | null;
  recordedAt: number | undefined;
}) {
  const { t } = useLang();
  return (
    <div className="speed-status-line">
      <span>
        {t("speed.status")}{" "}
        <span data-testid="speed-status">
          <StatusBadge status={status} />
        </span>
      </span>
      <span className="speed-last-tested" data-testid="speed-last-tested">
        {t("speed.lastTested", {
          date: justRan ? t(justRanKey(justRan)) : isolateDate(formatDateTime(recordedAt)),
        })}
      </span>
    </div>
  );
}

export function WifiNotice({ onDismiss }: { onDismiss: () => void }) {
  const { t } = useLang();
  return (
    <Panel className="speed-wifi" accent="amber" cut="sm">
      <div className="speed-wifi-body" data-testid="speed-wifi-notice">
        <Wifi size={18} aria-hidden />
        <div>
          <strong>{t("speed.wifiBottleneckTitle")}</strong>
          <p>{t("speed.wifiBottleneckMessage")}</p>
        </div>
        <button type="button" className="button-ghost" onClick={onDismiss} data-testid="speed-wifi-dismiss">
          <X size={14} aria-hidden /> {t("speed.dismiss")}
        </button>
      </div>
    </Panel>
  );
}
