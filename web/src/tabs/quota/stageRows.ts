// What the delayer card shows for each stage: its badge, banner texts and tone.
// The banner's texts take the remaining gigabytes and days, and the pause's
// end; the stages that speak of the pause as the overview does use its words.
import type { ShownStage } from "../../quota/quotaLogic";

export interface StageRow {
  badge: string | null;
  title: string;
  desc: string;
  tone: "emerald" | "grey" | "amber" | "purple";
}

export const STAGE_ROWS: Record<ShownStage, StageRow> = {
  unmetered: {
    badge: "quota.smartDelayerBadgeUnmetered",
    title: "quota.smartDelayerStageUnmetered",
    desc: "quota.smartDelayerStageUnmeteredDesc",
    tone: "emerald",
  },
  delayer_disabled: {
    badge: "quota.smartDelayerBadgeDisabled",
    title: "quota.smartDelayerStageDisabled",
    desc: "quota.smartDelayerStageDisabledDesc",
    tone: "grey",
  },
  unpaused_surplus: {
    badge: "quota.smartDelayerBadgeSurplus",
    title: "quota.smartDelayerStageSurplus",
    desc: "quota.smartDelayerStageSurplusDesc",
    tone: "emerald",
  },
  low_quota_held: {
    badge: "quota.smartDelayerBadgeLowQuota",
    title: "quota.smartDelayerStageLowQuota",
    desc: "quota.smartDelayerStageLowQuotaDesc",
    tone: "amber",
  },
  holding_updates: {
    badge: "quota.smartDelayerBadgeActive",
    title: "quota.smartDelayerStageHolding",
    desc: "quota.smartDelayerStageHoldingDesc",
    tone: "purple",
  },
  no_plan: {
    badge: "quota.smartDelayerBadgeNoPlan",
    title: "quota.smartDelayerStageNoPlan",
    desc: "quota.smartDelayerStageNoPlanDesc",
    tone: "grey",
  },
  not_held: {
    badge: "quota.smartDelayerBadgeNotHeld",
    title: "quota.smartDelayerStageNotHeld",
    desc: "quota.smartDelayerStageNotHeldDesc",
    tone: "grey",
  },
  // The last days with data to spare, the pause not yet lifted.
  unpausing: {
    badge: "quota.smartDelayerBadgeUnpausing",
    title: "overview.updatesUnpausing",
    desc: "quota.smartDelayerStageUnpausingDesc",
    tone: "emerald",
  },
  // Nothing to hold any more (the delayer off, no cap), the pause not yet
  // lifted.
  lifting: {
    badge: "quota.smartDelayerBadgeLifting",
    title: "overview.pausedUntil",
    desc: "quota.smartDelayerStageLiftingDesc",
    tone: "grey",
  },
  fallback: {
    badge: "quota.smartDelayerBadgeActive",
    title: "quota.smartDelayerStageHolding",
    desc: "quota.smartDelayerStageHoldingDesc",
    tone: "purple",
  },
  // The stage turns on usage figures that cannot be read.
  unknown: {
    badge: null,
    title: "usage.readErrorTitle",
    desc: "usage.readErrorNoneDesc",
    tone: "grey",
  },
};
