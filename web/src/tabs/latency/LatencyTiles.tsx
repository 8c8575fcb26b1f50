// The four figures at the top: the background ping and jitter, the best
// region measured and the system's DNS.
import { Activity, Gamepad2, Server, Timer } from "lucide-react";
import type { PingSample } from "../../bridge/records";
import { ForeignName } from "../../components";
import type { Foreign } from "../../format";
import { useLang } from "../../i18n/useLang";
import { MeasureTiles } from "../../measure";
import { jitterLabel, pingLabel } from "./latencyView";

export interface LatencyTilesProps {
  newest: PingSample | null;
  // No sample to show, and the samples cannot be read: no "No sample".
  unread: boolean;
  // The best region measured, if any.
  best: { name: string; median: number | null } | null;
  dnsTile: { value: string; adapter: Foreign };
}

export function LatencyTiles({ newest, unread, best, dnsTile }: LatencyTilesProps) {
  const { t } = useLang();
  const ms = t("common.ms");
  const unreadNote = unread ? t("common.cannotBeRead") : null;
  return (
    <MeasureTiles
      tiles={[
        {
          accent: "purple",
          icon: <Activity size={14} aria-hidden />,
          label: t("common.ping"),
          valueTestId: "latency-ping",
          value: newest ? newest.ping_ms : "—",
          unit: newest ? ms : undefined,
          note: unreadNote ?? pingLabel(newest ? newest.ping_ms : null),
          noteTestId: "latency-ping-label",
        },
        {
          accent: "amber",
          icon: <Timer size={14} aria-hidden />,
          label: t("common.jitter"),
          valueTestId: "latency-jitter",
          value: newest ? `±${newest.jitter_ms}` : "—",
          unit: newest ? ms : undefined,
          note: unreadNote ?? jitterLabel(newest ? newest.jitter_ms : null),
        },
        {
          accent: "cyan",
          icon: <Gamepad2 size={14} aria-hidden />,
          label: "Gaming Latency",
          valueTestId: "latency-best-region",
          value: best ? best.median : "—",
          unit: best ? ms : undefined,
          note: best ? best.name : "6 regions available",
        },
        {
          accent: "emerald",
          icon: <Server size={14} aria-hidden />,
          label: "System DNS",
          valueTestId: "latency-system-dns",
          valueClassName: "latency-dns-value",
          value: dnsTile.value,
          note: <ForeignName text={dnsTile.adapter} />,
        },
      ]}
    />
  );
}
