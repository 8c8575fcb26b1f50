// What the checks found: the auto-tune's candidates with their probes, and
// the four services' reachability.
import { Wifi } from "lucide-react";
import type { ShieldAutotuneResult, ShieldProbeResult } from "../../bridge/records";
import { Panel } from "../../components";
import { SectionHead } from "./ShieldParts";
import { averageLatencyText, probeChip, serviceRows } from "./shieldModel";

function ProbeChips({ probes }: { probes: ShieldProbeResult[] }) {
  return (
    <span className="shield-chips">
      {probes.map((p, i) => (
        <span
          key={`${p.target}-${i}`}
          className={`shield-chip ${p.reachable ? "shield-chip-ok" : "shield-chip-bad"}`}
          title={`${p.service_name}: ${p.reachable ? `Working (${p.latency_ms}ms)` : "Blocked"}`}
        >
          {probeChip(p.service_name)} {p.reachable ? "✓" : "✗"}
        </span>
      ))}
    </span>
  );
}

export function AutotuneResult({
  tune,
  onChoose,
}: {
  tune: ShieldAutotuneResult;
  onChoose: (profileId: string) => void;
}) {
  return (
    <Panel className="shield-tune-result" variant="elevated" cut="md" accent="emerald">
      <div data-testid="shield-autotune-result">
        <span className="shield-kicker">Connection Check Complete · Best Profile Selected</span>
        <h3>
          {tune.best_profile_name} <span className="pill pill-ok">● Best Profile Active</span>
        </h3>
        <p className="shield-tile-note">
          Results for all tested profiles. Brolt has locked in the profile that connects to all services with the lowest
          ping.
        </p>
        <ul className="shield-candidates">
          {tune.candidate_scores.map((c, i) => {
            const best = c.profile_id === tune.best_profile_id;
            return (
              <li key={`${c.profile_id}-${i}`} className={best ? "shield-candidate-best" : undefined}>
                <div className="shield-candidate-name">
                  <strong>{c.profile_name}</strong>
                  {best && <span className="pill pill-ok">Best Match</span>}
                </div>
                <span className="shield-candidate-score">
                  {c.reachable_count}/{c.total_count} Unblocked · {averageLatencyText(c.avg_latency_ms)}
                </span>
                <ProbeChips probes={c.probes} />
                {!best && (
                  <button type="button" className="button-ghost" onClick={() => onChoose(c.profile_id)}>
                    Select
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    </Panel>
  );
}

export function ServiceStatus({ results }: { results: ShieldProbeResult[] | null }) {
  return (
    <Panel className="shield-services" variant="elevated" cut="md">
      <SectionHead icon={Wifi} title="GAME & VOICE SERVICE STATUS" note="Live status for online games & voice chat" />
      <ul className="shield-service-rows" data-testid="shield-services">
        {serviceRows().map((row) => {
          const result = results?.find((r) => r.target === row.url);
          return (
            <li key={row.label}>
              <div>
                <strong>{row.label}</strong>
                <span className="shield-tile-note">{row.host}</span>
              </div>
              {!result ? (
                <span className="pill">Ready</span>
              ) : result.reachable ? (
                <span className="pill pill-ok" title={`Connected with ${result.latency_ms}ms ping`}>
                  {result.latency_ms} ms
                </span>
              ) : (
                <span className="pill pill-off">Blocked</span>
              )}
            </li>
          );
        })}
      </ul>
    </Panel>
  );
}
