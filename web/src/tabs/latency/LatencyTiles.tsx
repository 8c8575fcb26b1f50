// The four figures at the top: the background ping and jitter, the best
// region measured and the system's DNS.
import { Activity, Gamepad2, Server, Timer } from "lucide-react";
import type { PingSample } from "../../bridge/records";
import { useLang } from "../../i18n/useLang";
import { MeasureTile } from "../../measure";
import { jitterLabel, pingLabel } from "./latencyView";

export interface LatencyTilesProps {
  newest: PingSample | null;
  // The best region measured, if any.
  best: { name: string; median: number | null } | null;
  dnsTile: { value: string; adapter: string };
}

export function LatencyTiles({ newest, best, dnsTile }: LatencyTilesProps) {
  const { t } = useLang();
  return (
    <div className="measure-tiles">
      <MeasureTile
        accent="purple"
        icon={<Activity size={14} aria-hidden />}
        label={t("common.ping")}
        valueTestId="latency-ping"
        unit={newest ? t("common.ms") : undefined}
        note={pingLabel(newest ? newest.ping_ms : null)}
        noteTestId="latency-ping-label"
      >
        {newest ? newest.ping_ms : "—"}
      </MeasureTile>
      <MeasureTile
        accent="amber"
        icon={<Timer size={14} aria-hidden />}
        label={t("common.jitter")}
        valueTestId="latency-jitter"
        unit={newest ? t("common.ms") : undefined}
        note={jitterLabel(newest ? newest.jitter_ms : null)}
      >
        {newest ? `±${newest.jitter_ms}` : "—"}
      </MeasureTile>
      <MeasureTile
        accent="cyan"
        icon={<Gamepad2 size={14} aria-hidden />}
        label="Gaming Latency"
        valueTestId="latency-best-region"
        unit={best ? t("common.ms") : undefined}
        note={best ? best.name : "6 regions available"}
      >
        {best ? best.median : "—"}
      </MeasureTile>
      <MeasureTile
        accent="emerald"
        icon={<Server size={14} aria-hidden />}
        label="System DNS"
        valueTestId="latency-system-dns"
        valueClassName="latency-dns-value"
        note={dnsTile.adapter}
      >
        {dnsTile.value}
      </MeasureTile>
    </div>
  );
}
