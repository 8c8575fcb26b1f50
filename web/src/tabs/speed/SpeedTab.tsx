// The speed tab: the manual speed test and its result, the plan-speed
// realization against a chosen tier, the speed report and the test history.
import { Activity, Play } from "lucide-react";
import { useState } from "react";
import { useClock12h } from "../../format";
import { useLang } from "../../i18n/useLang";
import { MeasureHead } from "../../measure";
import type { SpeedTabProps } from "../../shell/viewProps";
import { SpeedNotices, SpeedStatusLine, SpeedTiles, WifiNotice } from "./SpeedFigures";
import { SpeedHistory } from "./SpeedHistory";
import { SpeedPlan } from "./SpeedPlan";
import { PHASE_LABEL_KEYS, topFigures } from "./speedView";
import { KEYS, readStored, writeStored } from "../../storage/storage";
import { useSpeedReport } from "./useSpeedReport";
import { useSpeedRun } from "./useSpeedRun";
import "./speed.css";

export function SpeedTab({ latency, speed, speedError, onRefresh }: SpeedTabProps) {
  const { t } = useLang();
  useClock12h();
  const { running, phase, result, testError, runTest } = useSpeedRun(onRefresh);
  const report = useSpeedReport();
  const [wifiDismissed, setWifiDismissed] = useState(() => readStored(KEYS.wifiBottleneckDismissed) === "true");

  const dismissWifi = () => {
    setWifiDismissed(true);
    writeStored(KEYS.wifiBottleneckDismissed, "true");
  };

  const newest = speed[0] ?? null;
  const sample = latency.length > 0 ? latency[latency.length - 1] : null;
  const figures = topFigures(result, newest, sample);
  const buttonText = running && phase !== "idle" ? t(PHASE_LABEL_KEYS[phase]) : t("speed.runTest");

  return (
    <div className="measure-tab speed-tab tab-column" data-testid="tab-speed">
      <MeasureHead title={t("speed.title")} subtitle={t("speed.subtitle")}>
        <button
          type="button"
          className="button-primary speed-run"
          data-testid="run-speed-test-btn"
          disabled={running}
          onClick={() => void runTest()}
        >
          {running ? <Activity size={16} className="spin" aria-hidden /> : <Play size={16} aria-hidden />}
          <span>{buttonText}</span>
        </button>
      </MeasureHead>

      <SpeedNotices testError={testError} result={result} rateLimited={figures.rateLimited} />
      <SpeedTiles figures={figures} unread={figures.status === null && !!speedError} sample={sample !== null} />
      {figures.status !== null && (
        <SpeedStatusLine status={figures.status} justRan={result} recordedAt={newest?.recorded_at} />
      )}
      {result?.wifi_bottleneck_detected && !wifiDismissed && <WifiNotice onDismiss={dismissWifi} />}

      <SpeedPlan speed={speed} speedError={speedError} {...report} />
      <SpeedHistory speed={speed} error={speedError} />
    </div>
  );
}
