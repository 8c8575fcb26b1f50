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
  texts,
  result,
  reverting,
  onDone,
  onInspect,
  onRevert,
}: {
  texts: OptimizerTexts;
  result: RunResult;
  reverting: boolean;
  onDone: () => void;
  onInspect: () => void;
  onRevert: () => void;
}) {
  // The headline is drawn in the current language from the run's figures.
  const shownHeadline = headline(result.preset, result.baseline, result.after, texts);
  // "Verified" only when the probes measured before and after.
  const verified = shownHeadline.kind !== "unverified" && probesVerified(result.baseline, result.after);
  return (
    <Panel accent={verified ? "emerald" : "amber"} className="opt-result">
      <div className="opt-result-head" data-testid="opt-result-head">
        {verified ? <CheckCircle2 size={20} aria-hidden /> : <AlertTriangle size={20} aria-hidden />}
        <span className="muted-text">{verified ? texts.verified : texts.appliedUnverified}</span>
      </div>
      <h3 className="page-title" data-testid="opt-headline">
        {shownHeadline.title}
      </h3>
      <p className="muted-text">{shownHeadline.subtitle}</p>
      {verified && <p className="opt-small">{texts.verifiedVia}</p>}
      <div className="figure-tiles">
        <ResultTile
          title={texts.pingLatency}
          after={result.after.ping}
          baseline={result.baseline.ping}
          better={texts.msFaster}
          same={texts.lockedOptimal}
        />
        <ResultTile
          title={texts.pingStability}
          after={result.after.jitter}
          baseline={result.baseline.jitter}
          better={texts.msSteadier}
          same={texts.steady}
        />
        <ResultTile
          title={texts.dnsSpeed}
          after={result.after.dns}
          baseline={result.baseline.dns}
          better={texts.msFasterLookup}
          same={texts.fastRouting}
        />
      </div>
      {result.actions.length > 0 && (
        <div className="opt-applied">
          <strong>{texts.appliedList}</strong>
          <ul data-testid="opt-actions">
            {result.actions.map((a, i) => (
              <li key={i}>
                <bdi>{a}</bdi>
              </li>
            ))}
          </ul>
        </div>
      )}
      {result.failed.length > 0 && (
        <div className="opt-applied">
          <strong>{texts.notAppliedList}</strong>
          <ul data-testid="opt-failed">
            {result.failed.map((f, i) => (
              <li key={i}>
                <bdi>{failedText(f)}</bdi>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="opt-actions">
        <button type="button" className="button-primary" onClick={onDone}>
          {texts.done}
        </button>
        <button type="button" className="opt-button plain-button" onClick={onInspect}>
          {texts.inspectSettings}
        </button>
        <button type="button" className="opt-button plain-button" disabled={reverting} onClick={onRevert}>
          {texts.revertSettings}
        </button>
      </div>
    </Panel>
  );
}
