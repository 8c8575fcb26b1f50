// The optimizer tab's state and commands: the audit and restore point, a
// preset run measured before and after, the revert and the metered switch.
import { useState } from "react";
import { revertOptimizerPreset, setMeteredConnectionMode } from "../../bridge/network";
import type { FailedAction } from "../../bridge/records";
import { revealControls } from "../../text/bidi";
import type { OptimizerTexts } from "./optimizerTexts";
import { useOptimizerAudit } from "./useOptimizerAudit";
import { errorText, usePresetRun, type OptimizerMessage } from "./usePresetRun";

export type { OptimizerMessage, RunResult } from "./usePresetRun";

// The reason is the tool's own text, which may quote a network's name.
export const failedText = (f: FailedAction): string => `${f.action}: ${revealControls(f.error)}`;

export function useOptimizer(unlimited: boolean, texts: OptimizerTexts) {
  const [message, setMessage] = useState<OptimizerMessage | null>(null);
  const [reverting, setReverting] = useState(false);
  const { audit, restore, auditing, loadAudit } = useOptimizerAudit();
  const run = usePresetRun({ unlimited, texts, setMessage, loadAudit });

  const revert = async () => {
    setReverting(true);
    try {
      const answer = await revertOptimizerPreset();
      const restored = texts.revertOk(answer?.restored_actions?.length ?? 0);
      const failed = answer?.failed_actions ?? [];
      setMessage(
        failed.length
          ? { text: `${restored} ${texts.notRestored(failed.map(failedText).join("; "))}`, kind: "error" }
          : { text: restored, kind: "success" },
      );
      run.setResult(null);
      run.setPhase("idle");
      void loadAudit();
    } catch (e) {
      console.error("[OptimizerTab] Revert failed:", e);
      setMessage({ text: errorText(e) ?? texts.revertFailed, kind: "error" });
    } finally {
      setReverting(false);
    }
  };

  const turnOffDataSaver = async () => {
    try {
      await setMeteredConnectionMode(false);
      void loadAudit();
      setMessage({ text: texts.unmeteredOk, kind: "success" });
    } catch (e) {
      setMessage({ text: errorText(e) ?? texts.meteredFailed, kind: "error" });
    }
  };

  return {
    audit,
    restore,
    auditing,
    applying: run.applying,
    phase: run.phase,
    step: run.step,
    result: run.result,
    message,
    reverting,
    loadAudit,
    runPreset: run.runPreset,
    revert,
    turnOffDataSaver,
    dismissMessage: () => setMessage(null),
    finishRun: () => run.setPhase("idle"),
  };
}

export type OptimizerState = ReturnType<typeof useOptimizer>;
