// The optimizer tab: the audit of the connection's settings, the two presets
// with a live measurement before and after, the restore point and revert,
// the metered switch for unlimited plans and the technical inspector.
import {
  Activity,
  AlertTriangle,
  CheckCircle2,
  Gauge,
  RefreshCw,
  RotateCcw,
  Search,
  ShieldAlert,
  Wrench,
  X,
  Zap,
} from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { pageSettings } from "../../backend";
import {
  applyOptimizerPreset,
  getOptimizerAudit,
  getOptimizerRestoreInfo,
  probeDnsLatency,
  probeEndpointLatency,
  revertOptimizerPreset,
  setMeteredConnectionMode,
} from "../../bridge/network";
import type { FailedAction } from "../../bridge/records";
import { Panel } from "../../components";
import { useLang } from "../../i18n/useLang";
import type { OptimizerTabProps } from "../../shell/viewProps";
import { dnsResolvers, gamingRegions } from "../latency/latencyView";
import { OptimizerChangesModal } from "./OptimizerChangesModal";
import {
  auditParams,
  probesVerified,
  headline,
  linkSpeedText,
  measurementFrom,
  type Headline,
  type Measurement,
  type OptimizerAuditRecord,
  type RestoreInfo,
} from "./optimizerLogic";
import { AR, EN, dnsDescription } from "./optimizerTexts";
import "./optimizer.css";

export type Phase = "idle" | "measuring_baseline" | "applying" | "measuring_results" | "complete";

interface RunResult {
  preset: string;
  baseline: Measurement;
  after: Measurement;
  actions: string[];
  failed: FailedAction[];
  headline: Headline;
}

const failedText = (f: FailedAction): string => `${f.action}: ${f.error}`;

const SETTLE_MS = 500;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// One measurement: the Frankfurt region's ping and jitter, and the
// Cloudflare resolver's lookup time. A failed probe leaves its value unmeasured.
async function measure(): Promise<Measurement> {
  const regionUrl = gamingRegions().find((r) => r.id === "eu-central-1")?.url;
  const dnsUrl = dnsResolvers().find((r) => r.id === "cloudflare")?.url;
  const endpoint = regionUrl ? await probeEndpointLatency(regionUrl).catch(() => null) : null;
  const dns = dnsUrl ? await probeDnsLatency(dnsUrl).catch(() => null) : null;
  return measurementFrom(endpoint, dns);
}

const errorText = (e: unknown): string | null => (typeof e === "string" ? e : null);

const shown = (v: number | null): string => (v === null ? "—" : String(v));

export function OptimizerTab({ unlimited }: OptimizerTabProps) {
  const { isArabic } = useLang();
  const tx = isArabic ? AR : EN;
  const [audit, setAudit] = useState<OptimizerAuditRecord | null>(null);
  const [restore, setRestore] = useState<RestoreInfo | null>(null);
  const [auditing, setAuditing] = useState(false);
  const [applying, setApplying] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>("idle");
  const [phaseText, setPhaseText] = useState("");
  const [result, setResult] = useState<RunResult | null>(null);
  const [message, setMessage] = useState<{ text: string; kind: "success" | "error" } | null>(null);
  const [reverting, setReverting] = useState(false);
  const [inspectorOpen, setInspectorOpen] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);

  const loadAudit = useCallback(async () => {
    setAuditing(true);
    try {
      const a = await getOptimizerAudit();
      const r = await getOptimizerRestoreInfo();
      setAudit(a);
      setRestore(r);
    } catch (e) {
      console.error("[OptimizerTab] Failed to fetch audit:", e);
    } finally {
      setAuditing(false);
    }
  }, []);

  useEffect(() => {
    void loadAudit();
  }, [loadAudit]);

  const runPreset = async (preset: "auto" | "repair") => {
    setApplying(preset);
    setMessage(null);
    setResult(null);
    try {
      setPhase("measuring_baseline");
      setPhaseText("baseline");
      const baseline = await measure();
      setPhase("applying");
      setPhaseText(preset === "repair" ? "applyingRepair" : "applying");
      const applied = await applyOptimizerPreset(preset, unlimited);
      setPhase("measuring_results");
      setPhaseText("verifying");
      await sleep(SETTLE_MS);
      const after = await measure();
      setResult({
        preset,
        baseline,
        after,
        actions: applied?.applied_actions ?? [],
        failed: applied?.failed_actions ?? [],
        headline: headline(preset, baseline, after, EN),
      });
      setPhase("complete");
      void loadAudit();
    } catch (e) {
      console.error("[OptimizerTab] Optimization failed:", e);
      setMessage({ text: errorText(e) ?? tx.applyFailed, kind: "error" });
      setPhase("idle");
    } finally {
      setApplying(null);
    }
  };

  const revert = async () => {
    setReverting(true);
    try {
      const answer = await revertOptimizerPreset();
      const restored = tx.revertOk(answer?.restored_actions?.length ?? 0);
      const failed = answer?.failed_actions ?? [];
      setMessage(
        failed.length
          ? { text: `${restored} ${tx.notRestored(failed.map(failedText).join("; "))}`, kind: "error" }
          : { text: restored, kind: "success" },
      );
      setResult(null);
      setPhase("idle");
      void loadAudit();
    } catch (e) {
      console.error("[OptimizerTab] Revert failed:", e);
      setMessage({ text: errorText(e) ?? tx.revertFailed, kind: "error" });
    } finally {
      setReverting(false);
    }
  };

  const turnOffDataSaver = async () => {
    try {
      await setMeteredConnectionMode(false);
      void loadAudit();
      setMessage({ text: tx.unmeteredOk, kind: "success" });
    } catch (e) {
      setMessage({ text: errorText(e) ?? tx.meteredFailed, kind: "error" });
    }
  };

  const count = audit?.optimizations_available_count ?? 0;
  const fullyOptimized = !count;
  const busy = phase !== "idle" || reverting;
  const speed = linkSpeedText(audit?.link_speed_mbps);
  const params = auditParams(audit, tx);
  const resolvers = pageSettings().latencyTargets.resolvers;
  const running = phase === "measuring_baseline" || phase === "applying" || phase === "measuring_results";
  const phaseLine =
    phaseText === "baseline"
      ? tx.phaseBaseline
      : phaseText === "applyingRepair"
        ? tx.phaseApplyingRepair
        : phaseText === "applying"
          ? tx.phaseApplying
          : tx.phaseVerifying;
  // The result is worked out once in English; the headline is redrawn in
  // the current language from the same figures.
  const shownHeadline = result ? headline(result.preset, result.baseline, result.after, tx) : null;
  const meteredLabel = unlimited
    ? audit?.metered_connection
      ? tx.meteredHolding
      : tx.unmeteredFull
    : audit?.metered_connection
      ? tx.meteredProtects
      : tx.disabled;
  const optimalMtu = audit?.optimal_mtu ?? 1492;

  // "Verified" only when the probes measured before and after.
  const verified = !!result && shownHeadline?.kind !== "unverified" && probesVerified(result.baseline, result.after);
  return (
    <div className="optimizer-tab" dir={isArabic ? "rtl" : "ltr"} data-testid="tab-optimizer">
      <div className="opt-head">
        <div>
          <h2>{tx.headTitle}</h2>
          <p className="opt-muted">{tx.headSubtitle}</p>
        </div>
        <div className="opt-head-actions">
          <button type="button" className="opt-button" title={tx.inspectTip} onClick={() => setInspectorOpen(true)}>
            <Search size={14} aria-hidden /> {tx.inspectSettings}
          </button>
          <button type="button" className="opt-button" disabled={auditing} onClick={() => void loadAudit()}>
            <RefreshCw size={14} className={auditing ? "spin" : ""} aria-hidden /> {tx.refreshAudit}
          </button>
        </div>
      </div>

      <Panel variant="hero" cut="lg" accent={fullyOptimized ? "emerald" : "purple"} className="opt-hero">
        <div className="opt-hero-top">
          <span className={`opt-status ${fullyOptimized ? "opt-good" : "opt-warn"}`} data-testid="opt-status">
            ● {fullyOptimized ? tx.fullyOptimized : tx.available(count)}
          </span>
          <span className="opt-muted">
            {audit?.adapter_name || tx.activeAdapter}
            {speed && ` · ${tx.link(speed)}`}
          </span>
        </div>
        <h3>{fullyOptimized ? tx.heroOptimal : tx.heroSuboptimal}</h3>
        <p className="opt-muted">{fullyOptimized ? tx.heroOptimalText : tx.heroSuboptimalText}</p>
        <div className="opt-actions">
          <button
            type="button"
            className="button-primary"
            disabled={busy}
            onClick={() => void runPreset("auto")}
            data-testid="opt-auto"
          >
            <Zap size={14} aria-hidden />{" "}
            {applying === "auto" ? tx.autoRunning : fullyOptimized ? tx.autoReoptimize : tx.autoOptimize}
          </button>
          <button
            type="button"
            className="opt-button"
            title={tx.repairTip}
            disabled={busy}
            onClick={() => void runPreset("repair")}
            data-testid="opt-repair"
          >
            <Wrench size={14} aria-hidden /> {tx.repairButton}
          </button>
        </div>
      </Panel>

      {unlimited && audit?.metered_connection && (
        <Panel accent="amber" className="opt-notice">
          <ShieldAlert size={18} aria-hidden />
          <div>
            <strong>{tx.meteredNotice}</strong>
            <p className="opt-muted">{tx.meteredNoticeText}</p>
          </div>
          <button type="button" className="opt-button" onClick={() => void turnOffDataSaver()}>
            {tx.turnOffDataSaver}
          </button>
        </Panel>
      )}

      {message && (
        <div className={`opt-message opt-message-${message.kind}`} role="status" data-testid="opt-message">
          <span>{message.text}</span>
          <button type="button" className="icon-button" aria-label={tx.close} onClick={() => setMessage(null)}>
            <X size={14} />
          </button>
        </div>
      )}

      {audit?.has_restore_snapshot && (
        <Panel accent="cyan" className="opt-restore">
          <RotateCcw size={18} aria-hidden />
          <div>
            <strong data-testid="opt-restore">{tx.restoreTitle}</strong>
            {audit.active_preset && <span className="opt-pill">{audit.active_preset}</span>}
            <p className="opt-muted">{tx.restoreText}</p>
          </div>
          <div className="opt-actions">
            <button type="button" className="opt-button" onClick={() => setInspectorOpen(true)}>
              {tx.inspectChanges}
            </button>
            <button
              type="button"
              className="opt-button"
              disabled={reverting || phase !== "idle"}
              onClick={() => void revert()}
              data-testid="opt-revert"
            >
              {tx.revertOriginal}
            </button>
          </div>
        </Panel>
      )}

      {running && (
        <Panel className="opt-running">
          <Activity size={18} className="opt-pulse" aria-hidden />
          <div>
            <strong data-testid="opt-phase">{phaseLine}</strong>
            <p className="opt-muted">{tx.phaseNote}</p>
          </div>
        </Panel>
      )}

      {phase === "complete" && result && shownHeadline && (
        <Panel accent={verified ? "emerald" : "amber"} className="opt-result">
          <div className="opt-result-head" data-testid="opt-result-head">
            {verified ? <CheckCircle2 size={20} aria-hidden /> : <AlertTriangle size={20} aria-hidden />}
            <span className="opt-muted">{verified ? tx.verified : tx.appliedUnverified}</span>
          </div>
          <h3 data-testid="opt-headline">{shownHeadline.title}</h3>
          <p className="opt-muted">{shownHeadline.subtitle}</p>
          {verified && <p className="opt-small">{tx.verifiedVia}</p>}
          <div className="opt-tiles">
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
            <button type="button" className="button-primary" onClick={() => setPhase("idle")}>
              {tx.done}
            </button>
            <button type="button" className="opt-button" onClick={() => setInspectorOpen(true)}>
              {tx.inspectSettings}
            </button>
            <button type="button" className="opt-button" disabled={reverting} onClick={() => void revert()}>
              {tx.revertSettings}
            </button>
          </div>
        </Panel>
      )}

      <div className="opt-matrix-head">
        <Gauge size={16} aria-hidden />
        <h3>{tx.matrixTitle}</h3>
        <span className="opt-pill">{tx.matrixCount}</span>
      </div>
      <div className="opt-matrix">
        {params.map((p) => (
          <Panel key={p.id} className={`opt-card ${p.optimal ? "opt-card-good" : "opt-card-bad"}`} cut="sm">
            <div className="opt-card-head">
              <strong>{tx.params[p.id].title}</strong>
              <span className={p.optimal ? "opt-good" : "opt-warn"} data-testid={`param-${p.id}`}>
                {p.optimal ? tx.optimal : tx.suboptimal}
              </span>
            </div>
            <dl>
              <dt>{tx.currentSetting}</dt>
              <dd dir="auto">{p.current}</dd>
              <dt>{tx.target}</dt>
              <dd dir="auto">{p.target}</dd>
            </dl>
            <p className="opt-small">
              {p.id === "dns"
                ? dnsDescription(isArabic, resolvers.cloudflare?.primary ?? "", resolvers.google?.primary ?? "")
                : tx.params[p.id].description}
            </p>
          </Panel>
        ))}
      </div>

      <Panel className="opt-advanced" variant="subtle">
        <button
          type="button"
          className="opt-fold"
          aria-expanded={advancedOpen}
          onClick={() => setAdvancedOpen(!advancedOpen)}
        >
          <span>{tx.advanced}</span>
          <span className="opt-muted">{audit?.adapter_name || tx.active}</span>
          <span className="opt-link">{advancedOpen ? tx.hide : tx.inspect}</span>
        </button>
        {advancedOpen && (
          <>
            <dl className="opt-details">
              <dt>{tx.adapterLink}</dt>
              <dd>
                {audit?.adapter_name || tx.activeAdapter} ·{" "}
                <span className={audit?.is_link_bottlenecked ? "opt-warn" : ""}>{speed ?? "—"}</span>
                {audit?.is_link_bottlenecked && (
                  <span className="opt-warn" title={tx.bottleneckTip}>
                    {" "}
                    {tx.bottleneck}
                  </span>
                )}
              </dd>
              <dt>{tx.activeDns}</dt>
              <dd>
                {audit?.dns_provider || tx.automaticDhcp} ·{" "}
                <span dir="ltr">{audit?.current_dns?.length ? audit.current_dns.join(", ") : tx.viaRouter}</span>
              </dd>
              <dt>{tx.meteredConnection}</dt>
              <dd>{meteredLabel}</dd>
              <dt>{tx.deliveryOptimization}</dt>
              <dd>{audit?.delivery_optimization_p2p === false ? tx.doBlocked : tx.doActive}</dd>
              <dt>{tx.congestionProvider}</dt>
              <dd dir="ltr">
                {audit?.is_congestion_optimal
                  ? `${(audit.congestion_provider ?? "").toUpperCase()} (Optimal)`
                  : audit?.congestion_provider || "default"}
              </dd>
              <dt>{tx.mtuSize}</dt>
              <dd dir="ltr">
                {audit?.is_mtu_optimal
                  ? `${audit.current_mtu} Bytes (Aligned)`
                  : `${audit?.current_mtu ?? 1500} Bytes (Optimal: ${optimalMtu})`}
              </dd>
            </dl>
            <button type="button" className="opt-button" onClick={() => setInspectorOpen(true)}>
              {tx.inspectExact}
            </button>
          </>
        )}
      </Panel>

      {inspectorOpen && (
        <OptimizerChangesModal
          audit={audit}
          restore={restore}
          tx={tx}
          onClose={() => setInspectorOpen(false)}
          onRevert={async () => {
            await revert();
            setInspectorOpen(false);
          }}
          reverting={reverting}
        />
      )}
    </div>
  );
}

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
    <div className="opt-tile">
      <span className="opt-small">{title}</span>
      <strong>
        {shown(after)} ms <span className="opt-small">/ {shown(baseline)} ms</span>
      </strong>
      <span className={diff > 0 ? "opt-good" : "opt-small"}>{measured ? (diff > 0 ? better(diff) : same) : "—"}</span>
    </div>
  );
}
