// The end of a run: whether the probes verified it, the headline, the three
// figures before and after, and what was and was not applied.
import { AlertTriangle, CheckCircle2 } from "lucide-react";
import { Panel, Tile } from "../../components";
import { headline, probesVerified } from "./optimizerLogic";
import type { OptimizerTexts } from "./optimizerTexts";
import { failedText, type RunResult } from "./useOptimizer";

const shown = (v: number | null): string => (v === null ? "—" : String(v));

function ResultTile({
  title,
  after,
  baseline,
  better,
  same,
}: {
  title: string;
  after: number | null;
  baseline: number | null;
  better: (d: number) => string;
  same: string;
}) {
  const measured = after !== null && baseline !== null;
  const diff = measured ? baseline - after : 0;
  return (
    <Tile
      className={diff > 0 ? "opt-tile figure-tile opt-tile-better" : "opt-tile figure-tile"}
      label={title}
      note={measured ? (diff > 0 ? better(diff) : same) : "—"}
    >
      {shown(after)} ms <span className="opt-small">/ {shown(baseline)} ms</span>
    </Tile>
  );
}

export function OptimizerResult({
  tx,
  result,
  reverting,
  onDone,
  onInspect,
  onRevert,
}: {
  tx: OptimizerTexts;
  result: RunResult;
  reverting: boolean;
  onDone: () => void;
  onInspect: () => void;
  onRevert: () => void;
}) {
  // The headline is drawn in the current language from the run's figures.
  const shownHeadline = headline(result.preset, result.baseline, result.after, tx);
  // "Verified" only when the probes measured before and after.
  const verified = shownHeadline.kind !== "unverified" && probesVerified(result.baseline, result.after);
  return (
    <Panel accent={verified ? "emerald" : "amber"} className="opt-result">
      <div className="opt-result-head" data-testid="opt-result-head">
        {verified ? <CheckCircle2 size={20} aria-hidden /> : <AlertTriangle size={20} aria-hidden />}
        <span className="muted-text">{verified ? tx.verified : tx.appliedUnverified}</span>
      </div>
      <h3 className="page-title" data-testid="opt-headline">
        {shownHeadline.title}
      </h3>
      <p className="muted-text">{shownHeadline.subtitle}</p>
      {verified && <p className="opt-small">{tx.verifiedVia}</p>}
      <div className="figure-tiles">
        <ResultTile
          title={tx.pingLatency}
          after={result.after.ping}
          baseline={result.baseline.ping}
          better={tx.msFaster}
          same={tx.lockedOptimal}
        />
        <ResultTile
          title={tx.pingStability}
          after={result.after.jitter}
          baseline={result.baseline.jitter}
          better={tx.msSteadier}
          same={tx.steady}
        />
        <ResultTile
          title={tx.dnsSpeed}
          after={result.after.dns}
          baseline={result.baseline.dns}
          better={tx.msFasterLookup}
          same={tx.fastRouting}
        />
      </div>
      {result.actions.length > 0 && (
        <div className="opt-applied">
          <strong>{tx.appliedList}</strong>
          <ul data-testid="opt-actions">
            {result.actions.map((a, i) => (
              <li key={i}>{a}</li>
            ))}
          </ul>
        </div>
      )}
      {result.failed.length > 0 && (
        <div className="opt-applied">
          <strong>{tx.notAppliedList}</strong>
          <ul data-testid="opt-failed">
            {result.failed.map((f, i) => (
              <li key={i}>{failedText(f)}</li>
            ))}
          </ul>
        </div>
      )}
      <div className="opt-actions">
        <button type="button" className="button-primary" onClick={onDone}>
          {tx.done}
        </button>
        <button type="button" className="opt-button plain-button" onClick={onInspect}>
          {tx.inspectSettings}
        </button>
        <button type="button" className="opt-button plain-button" disabled={reverting} onClick={onRevert}>
          {tx.revertSettings}
        </button>
      </div>
    </Panel>
  );
}
