// The optimizer tab's state and commands: the audit and restore point, a
// preset run measured before and after, the revert and the metered switch.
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
import { dnsProbeUrl, regionPingUrl } from "../../probeTargets/probeTargets";
import {
  headline,
  measurementFrom,
  type Headline,
  type Measurement,
  type OptimizerAuditRecord,
  type Phase,
  type RestoreInfo,
  type RunStep,
} from "./optimizerLogic";
import { EN, type OptimizerTexts } from "./optimizerTexts";

export interface RunResult {
  preset: string;
  baseline: Measurement;
  after: Measurement;
  actions: string[];
  failed: FailedAction[];
  headline: Headline;
}

export interface OptimizerMessage {
  text: string;
  kind: "success" | "error";
}

export const failedText = (f: FailedAction): string => `${f.action}: ${f.error}`;

const SETTLE_MS = 500;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// One measurement: the Frankfurt region's ping and jitter, and the
// Cloudflare resolver's lookup time. A failed probe leaves its value unmeasured.
async function measure(): Promise<Measurement> {
  const targets = pageSettings().latencyTargets;
  const regionUrl = regionPingUrl(targets, "eu-central-1");
  const dnsUrl = dnsProbeUrl(targets, "cloudflare");
  const endpoint = await probeEndpointLatency(regionUrl).catch(() => null);
  const dns = dnsUrl ? await probeDnsLatency(dnsUrl).catch(() => null) : null;
  return measurementFrom(endpoint, dns);
}

const errorText = (e: unknown): string | null => (typeof e === "string" ? e : null);

export function useOptimizer(unlimited: boolean, tx: OptimizerTexts) {
  const [audit, setAudit] = useState<OptimizerAuditRecord | null>(null);
  const [restore, setRestore] = useState<RestoreInfo | null>(null);
  const [auditing, setAuditing] = useState(false);
  const [applying, setApplying] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>("idle");
  const [step, setStep] = useState<RunStep | "">("");
  const [result, setResult] = useState<RunResult | null>(null);
  const [message, setMessage] = useState<OptimizerMessage | null>(null);
  const [reverting, setReverting] = useState(false);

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
      setStep("baseline");
      const baseline = await measure();
      setPhase("applying");
      setStep(preset === "repair" ? "applyingRepair" : "applying");
      const applied = await applyOptimizerPreset(preset, unlimited);
      setPhase("measuring_results");
      setStep("verifying");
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

  return {
    audit,
    restore,
    auditing,
    applying,
    phase,
    step,
    result,
    message,
    reverting,
    loadAudit,
    runPreset,
    revert,
    turnOffDataSaver,
    dismissMessage: () => setMessage(null),
    finishRun: () => setPhase("idle"),
  };
}

export type OptimizerState = ReturnType<typeof useOptimizer>;
