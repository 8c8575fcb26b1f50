// A preset run: the connection measured, the preset applied, measured again
// after a short settle, and the two compared.
import { useState } from "react";
import { pageSettings } from "../../backend";
import { applyOptimizerPreset, checkNetworkHelper, probeDnsLatency, probeEndpointLatency } from "../../bridge/network";
import type { FailedAction } from "../../bridge/records";
import { dnsProbeUrl, regionPingUrl } from "../../probeTargets/probeTargets";
import { measurementFrom, type Measurement, type Phase, type RunStep } from "./optimizerLogic";
import type { OptimizerTexts } from "./optimizerTexts";

export interface RunResult {
  preset: string;
  baseline: Measurement;
  after: Measurement;
  actions: string[];
  failed: FailedAction[];
}

export interface OptimizerMessage {
  text: string;
  kind: "success" | "error";
}

export const errorText = (e: unknown): string | null => (typeof e === "string" ? e : null);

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

interface Options {
  unlimited: boolean;
  texts: OptimizerTexts;
  setMessage: (m: OptimizerMessage | null) => void;
  loadAudit: () => Promise<void>;
}

export function usePresetRun({ unlimited, texts, setMessage, loadAudit }: Options) {
  const [applying, setApplying] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>("idle");
  const [step, setStep] = useState<RunStep | "">("");
  const [result, setResult] = useState<RunResult | null>(null);

  const runPreset = async (preset: "auto" | "repair") => {
    setApplying(preset);
    setMessage(null);
    setResult(null);
    try {
      // No probe runs, and no wait, when nothing could be changed anyway.
      try {
        await checkNetworkHelper();
      } catch (e) {
        console.error("[OptimizerTab] Optimization failed:", e);
        setMessage({ text: texts.cannotChange(errorText(e) ?? String(e)), kind: "error" });
        return;
      }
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
      });
      setPhase("complete");
      void loadAudit();
    } catch (e) {
      console.error("[OptimizerTab] Optimization failed:", e);
      setMessage({ text: errorText(e) ?? texts.applyFailed, kind: "error" });
      setPhase("idle");
      // A run that changed nothing took no restore point: show what is there.
      void loadAudit();
    } finally {
      setApplying(null);
    }
  };

  return { applying, phase, setPhase, step, result, setResult, runPreset };
}
