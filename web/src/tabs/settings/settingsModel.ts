// The settings tab's rules, apart from its controls: which texts stand for
// "not known", how a failure reads, which groups a category shows, what the
// connection group says for a mode and a policy, and the steps of a mode
// change.
import type { UpdateInfo } from "../../bridge/records";
import type { QuotaPlan } from "../../bridge/settings";
import type { QuotaPolicy } from "../../shell/services";
import { revealControls, type Foreign } from "../../format";

export type Category = "all" | "system" | "network" | "performance" | "privacy";
export const CATEGORIES: Category[] = ["all", "system", "network", "performance", "privacy"];

export type Group = "system" | "service" | "updates" | "connection" | "performance" | "privacy";

const CATEGORY_GROUPS: Record<Exclude<Category, "all">, Group[]> = {
  system: ["system", "service", "updates"],
  network: ["connection"],
  performance: ["performance"],
  privacy: ["privacy"],
};

export function showsGroup(category: Category, group: Group): boolean {
  return category === "all" || CATEGORY_GROUPS[category].includes(group);
}

// Texts the program and the lookups give when they know nothing, and the
// example district ids of the location forms.
const PLACEHOLDERS = new Set([
  "",
  "Auto-detected ISP",
  "Detected City",
  "Unknown",
  "—",
  "EG011101",
  "EG-0101",
  "LK-11",
]);

// What the program or a lookup names stays text from outside once known.
export function isKnown(text: unknown): text is Foreign {
  return typeof text === "string" && !PLACEHOLDERS.has(text);
}

// A failure as the user reads it: the program's text without a leading
// "Error:" (any case) and the spaces after it.
export function failureText(e: unknown): string {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return text.replace(/^error:\s*/i, "");
}

export type BroadbandMode = "auto" | "capped" | "unlimited";

export function asMode(value: unknown): BroadbandMode | null {
  return value === "auto" || value === "capped" || value === "unlimited" ? value : null;
}

// Uncapped, or Auto-detect on a line whose policy has no cap.
export function isUnmetered(mode: BroadbandMode, policy: QuotaPolicy | null): boolean {
  return mode === "unlimited" || (mode === "auto" && !!policy && !policy.hasQuotaCap);
}

type T = (key: string, options?: Record<string, unknown>) => string;

// The policy line after `settings.policy`: the kind, " — ", what applies.
export function policyLine(t: T, mode: BroadbandMode, policy: QuotaPolicy | null): string {
  const kind =
    mode === "unlimited"
      ? t("settings.policyUncapped")
      : mode === "capped"
        ? t("settings.policyCapped")
        : policy?.quotaPolicy || t("settings.policyUncapped");
  const applied =
    mode === "unlimited"
      ? t("settings.unmeteredPolicyApplied")
      : mode === "capped"
        ? t("settings.meteredPolicyApplied")
        : policy?.capDetails ||
          (policy?.hasQuotaCap ? t("settings.meteredPolicyApplied") : t("settings.unmeteredPolicyApplied"));
  return `${kind} — ${applied}`;
}

export type PolicyBadge = "isp" | "manual" | null;

export function policyBadge(
  policy: QuotaPolicy | null,
  syncedSource: string | null | undefined,
  mode: BroadbandMode,
): PolicyBadge {
  if (policy?.overrideSource === "isp_override") return "isp";
  if (syncedSource === "manual_override" && mode !== "auto") return "manual";
  return null;
}

// The district row's badge: the district's label, else its id (with the
// city when known); null when no district is known.
export function districtBadge(id: Foreign | null, label: Foreign, city: Foreign | null): string | null {
  if (!isKnown(id)) return null;
  if (label && id !== "LK-11") return revealControls(label);
  return isKnown(city) ? `${revealControls(id)}, ${revealControls(city)}` : revealControls(id);
}

export interface PlanRow {
  title: string;
  text: string;
  button: string;
}

export function planRow(t: T, quotaGb: number, resetDay: number): PlanRow {
  if (quotaGb > 0) {
    return {
      title: `${quotaGb} GB Monthly Quota Plan`,
      text: `Renews on day ${resetDay} of each month · Smart pause protects heavy Windows updates.`,
      button: t("quota.editPlan", { defaultValue: "Edit Plan" }),
    };
  }
  return {
    title: t("settings.modeCapped"),
    text: "Monthly data allowance not yet configured — set up your monthly cap.",
    button: "Set up your plan",
  };
}

// The first ten characters of a release date ("2026-03-01T10:00:00Z" shows
// as its date).
export function releaseDate(pubDate: string | null | undefined): string | null {
  return typeof pubDate === "string" && pubDate ? pubDate.slice(0, 10) : null;
}

// The mode change after the mode is shown. Capped only opens the quota
// setup (the dialog saves the plan); the others save in the program, tell
// every window, and, for a signed-in user, bring the backend's override row
// in line. The first failure stops the sequence.
export interface ModeChangeDeps {
  saveBroadbandMode(mode: string): Promise<unknown>;
  saveQuotaPlan(plan: QuotaPlan): Promise<unknown>;
  emit(event: string, payload: unknown): Promise<unknown>;
  openQuotaSetup(): void;
  saved(): void;
  // Null without a backend client or a signed-in user.
  backend: {
    clearManualOverride(): Promise<{ error: { message: string } | null }>;
    saveUncappedOverride(isp: Foreign | null): Promise<{ error: { message: string } | null }>;
  } | null;
  detectedIsp: Foreign | null;
}

export async function changeMode(mode: BroadbandMode, deps: ModeChangeDeps): Promise<void> {
  if (mode === "capped") {
    deps.openQuotaSetup();
    return;
  }
  try {
    if (mode === "auto") await deps.saveBroadbandMode("auto");
    else await deps.saveQuotaPlan({ isUnlimited: true, quotaGb: null, resetDay: null, startingUsedGb: null });
    await deps.emit("broadband-mode-changed", mode);
    if (deps.backend) {
      const { error } =
        mode === "auto"
          ? await deps.backend.clearManualOverride()
          : await deps.backend.saveUncappedOverride(deps.detectedIsp);
      if (error) throw error;
    }
    deps.saved();
  } catch (e) {
    console.error("Failed to save broadband mode:", e);
  }
}

// "Current Version: v1.2.3"; before the program has said, "Current Version:"
// and "N/A" in place of the whole "v1.2.3", not a made-up number.
export function versionLine(t: T, version: string | null): string {
  if (version) return t("settings.currentVersion", { version });
  const mark = "\u0000";
  return t("settings.currentVersion", { version: mark }).replace(`v${mark}`, mark).replace(mark, t("common.na"));
}

export type MessageKind = "success" | "info" | "error";
export interface Message {
  text: string;
  kind: MessageKind;
}

// What a finished update check says: the newer version, else the version
// that is up to date (the program's answer, else the one shown).
export function updateCheckMessage(info: UpdateInfo | null | undefined, shownVersion: string | null): Message {
  if (info?.has_update) return { text: `New update available: v${info.latest_version}`, kind: "info" };
  const current = info?.current_version || shownVersion;
  return { text: current ? `Brolt is up to date (v${current}).` : "Brolt is up to date.", kind: "success" };
}

export interface ModeChoice {
  id: BroadbandMode;
  title: string;
  desc: string;
}

export function modeChoices(t: T, policy: QuotaPolicy | null): ModeChoice[] {
  return [
    {
      id: "auto",
      title: t("settings.modeAuto"),
      desc: policy?.hasQuotaCap ? t("settings.modeCappedDesc") : t("settings.modeAutoDesc"),
    },
    { id: "capped", title: t("settings.modeCapped"), desc: t("settings.modeCappedDesc") },
    { id: "unlimited", title: t("settings.modeUncapped"), desc: t("settings.modeUncappedDesc") },
  ];
}
