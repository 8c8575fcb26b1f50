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

export function useQuotaSetup({ open, onClose, onSaved, config, initialTab }: SetupOptions) {
  const [tab, setTab] = useState<SetupTab>(initialTab ?? "smart");
  const [unmetered, setUnmetered] = useState(false);
  const [quotaText, setQuotaText] = useState("");
  const [resetDayText, setResetDayText] = useState("1");
  const [usedText, setUsedText] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [activated, setActivated] = useState(false);
  const wasOpen = useRef(false);

  // Fresh state on each opening; the fields come from the saved settings.
  useEffect(() => {
    if (open && !wasOpen.current) {
      setError("");
      setBusy(false);
      setActivated(false);
      setTab(initialTab ?? "smart");
      if (config) {
        setUnmetered(config.broadband_mode === "unlimited");
        if (config.quota_gb > 0) setQuotaText(String(Math.round(config.quota_gb)));
        if (config.reset_day) setResetDayText(String(config.reset_day));
        if (config.starting_used_bytes > 0) setUsedText((config.starting_used_bytes / GB).toFixed(1));
      }
    }
    wasOpen.current = open;
  }, [open, config, initialTab]);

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
    setUnmetered(on);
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
