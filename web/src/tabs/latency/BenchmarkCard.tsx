// The card that switches between the two benchmarks, with the button that
// runs the one shown.
import { Gamepad2, Globe, Zap } from "lucide-react";
import type { ReactNode } from "react";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";

export type BenchmarkView = "gaming" | "dns";

function ViewButton({
  on,
  onClick,
  testId,
  children,
}: {
  on: boolean;
  onClick: () => void;
  testId: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={on}
      className={on ? "latency-view latency-view-on" : "latency-view"}
      onClick={onClick}
      data-testid={testId}
    >
      {children}
    </button>
  );
}

export interface BenchmarkCardProps {
  view: BenchmarkView;
  showView: (view: BenchmarkView) => void;
  pinging: boolean;
  benchmarking: boolean;
  pingAllRegions: () => Promise<void>;
  runDnsBenchmark: () => Promise<void>;
  children: ReactNode; // the view shown
}

export function BenchmarkCard(props: BenchmarkCardProps) {
  const { t } = useLang();
  const { view, showView } = props;
  return (
    <Panel className="measure-card" cut="md">
      <div className="latency-card-head">
        <div className="latency-views" role="tablist">
          <ViewButton on={view === "gaming"} onClick={() => showView("gaming")} testId="latency-view-gaming">
            <Gamepad2 size={14} aria-hidden /> Gaming Latency
          </ViewButton>
          <ViewButton on={view === "dns"} onClick={() => showView("dns")} testId="latency-view-dns">
            <Globe size={14} aria-hidden /> DNS Benchmarker
          </ViewButton>
        </div>
        {view === "gaming" ? (
          <button
            type="button"
            className="button-primary"
            disabled={props.pinging}
            onClick={() => void props.pingAllRegions()}
            data-testid="latency-ping-regions"
          >
            <Zap size={14} aria-hidden /> {props.pinging ? <bdi>Pinging...</bdi> : t("quota.pingAllRegions")}
          </button>
        ) : (
          <button
            type="button"
            className="button-primary"
            disabled={props.benchmarking}
            onClick={() => void props.runDnsBenchmark()}
            data-testid="latency-run-dns"
          >
            <Zap size={14} aria-hidden /> {props.benchmarking ? <bdi>Benchmarking...</bdi> : t("quota.runDnsBenchmark")}
          </button>
        )}
      </div>
      {props.children}
    </Panel>
  );
}
