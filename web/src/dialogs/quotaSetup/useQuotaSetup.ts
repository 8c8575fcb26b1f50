// The set-up dialog's state and its two ways of saving: Smart Quota, or the
// manual plan's fields.
import { useEffect, useRef, useState, type FormEvent } from "react";
import type { Config } from "../../bridge/records";
import { saveBroadbandMode, saveQuotaPlan } from "../../bridge/settings";
import { GB, readManualPlan } from "../../quota/quotaLogic";
import { KEYS, writeStored } from "../../storage/storage";

export type SetupTab = "smart" | "manual";

const ACTIVATED_CLOSE_MS = 700;

function errorText(e: unknown, fallback: string): string {
  if (typeof e === "string" && e) return e;
  if (e instanceof Error && e.message) return e.message;
  return fallback;
}

export interface SetupOptions {
  open: boolean;
  onClose: () => void;
  onSaved: () => void;
  config: Config | null;
  initialTab?: SetupTab;
}

// What the manual plan's fields show for a saved plan; without one, a blank form.
export interface PlanFields {
  unmetered: boolean;
  quotaText: string;
  resetDayText: string;
  usedText: string;
}

export function planFields(config: Config | null): PlanFields {
  return {
    unmetered: config?.broadband_mode === "unlimited",
    quotaText: config && config.quota_gb > 0 ? String(Math.round(config.quota_gb)) : "",
    resetDayText: config?.reset_day ? String(config.reset_day) : "1",
    usedText: config && config.starting_used_bytes > 0 ? (config.starting_used_bytes / GB).toFixed(1) : "",
  };
}

export function useQuotaSetup({ open, onClose, onSaved, config, initialTab }: SetupOptions) {
  const [tab, setTab] = useState<SetupTab>(initialTab ?? "smart");
  // What the user changed in this opening; every other field shows the saved
  // plan, also when it arrives after the dialog opened (a slow start), so a
  // save never drops what was saved before for a field left alone.
  const [typed, setTyped] = useState<Partial<PlanFields>>({});
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [activated, setActivated] = useState(false);
  const wasOpen = useRef(false);

  // Fresh state on each opening; what was typed goes with the closing, so
  // the next opening shows the saved plan from its first frame.
  useEffect(() => {
    if (open && !wasOpen.current) {
      setError("");
      setBusy(false);
      setActivated(false);
      setTab(initialTab ?? "smart");
    }
    if (!open && wasOpen.current) setTyped({});
    wasOpen.current = open;
  }, [open, initialTab]);

  const { unmetered, quotaText, resetDayText, usedText } = { ...planFields(config), ...typed };
  // A capped field the user types into keeps the plan capped, as the form
  // showed it, whatever a late plan says.
  const type = (change: Partial<PlanFields>) => setTyped((t) => ({ unmetered: false, ...t, ...change }));
  const setQuotaText = (v: string) => type({ quotaText: v });
  const setResetDayText = (v: string) => type({ resetDayText: v });
  const setUsedText = (v: string) => type({ usedText: v });

  const activate = async () => {
    setBusy(true);
    setError("");
    try {
      await saveBroadbandMode("auto");
      writeStored(KEYS.quotaSetupCompleted, "true");
      writeStored(KEYS.broadbandMode, "auto");
      setActivated(true);
      setTimeout(() => {
        onSaved();
        onClose();
      }, ACTIVATED_CLOSE_MS);
    } catch (e) {
      setError(errorText(e, "Failed to activate Smart Quota"));
      setBusy(false);
    }
  };

  const save = async (e: FormEvent) => {
    e.preventDefault();
    setError("");
    const read = readManualPlan(unmetered, quotaText, resetDayText, usedText);
    if ("error" in read) {
      setError(read.error);
      return;
    }
    setBusy(true);
    try {
      await saveQuotaPlan(read.plan);
      writeStored(KEYS.quotaSetupCompleted, "true");
      writeStored(KEYS.broadbandMode, read.plan.isUnlimited ? "unlimited" : "capped");
      if (!read.plan.isUnlimited) {
        writeStored(KEYS.quotaGb, quotaText);
        writeStored(KEYS.resetDay, resetDayText);
      }
      onSaved();
      onClose();
    } catch (err) {
      setError(errorText(err, "Failed to save quota plan"));
    } finally {
      setBusy(false);
    }
  };

  const chooseUnmetered = (on: boolean) => {
    setTyped((t) => ({ ...t, unmetered: on }));
    setError("");
  };

  return {
    tab,
    setTab,
    unmetered,
    chooseUnmetered,
    quotaText,
    setQuotaText,
    resetDayText,
    setResetDayText,
    usedText,
    setUsedText,
    error,
    busy,
    activated,
    activate,
    save,
  };
}

export type QuotaSetup = ReturnType<typeof useQuotaSetup>;
