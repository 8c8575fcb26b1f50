// What the delayer card shows for each stage: its badge, banner texts and tone.
import type { ShownStage } from "../../quota/quotaLogic";

export interface StageRow {
  badge: string | null;
  title: string;
  desc: string;
  tone: "emerald" | "grey" | "amber" | "purple";
  // The banner's text takes the remaining gigabytes and days.
  withFigures: boolean;
}

export const STAGE_ROWS: Record<ShownStage, StageRow> = {
  unmetered: {
    badge: "quota.smartDelayerBadgeUnmetered",
    title: "quota.smartDelayerStageUnmetered",
    desc: "quota.smartDelayerStageUnmeteredDesc",
    tone: "emerald",
    withFigures: false,
  },
  delayer_disabled: {
    badge: "quota.smartDelayerBadgeDisabled",
    title: "quota.smartDelayerStageDisabled",
    desc: "quota.smartDelayerStageDisabledDesc",
    tone: "grey",
    withFigures: false,
  },
  unpaused_surplus: {
    badge: "quota.smartDelayerBadgeSurplus",
    title: "quota.smartDelayerStageSurplus",
    desc: "quota.smartDelayerStageSurplusDesc",
    tone: "emerald",
    withFigures: true,
  },
  low_quota_held: {
    badge: "quota.smartDelayerBadgeLowQuota",
    title: "quota.smartDelayerStageLowQuota",
    desc: "quota.smartDelayerStageLowQuotaDesc",
    tone: "amber",
    withFigures: true,
  },
  holding_updates: {
    badge: "quota.smartDelayerBadgeActive",
    title: "quota.smartDelayerStageHolding",
    desc: "quota.smartDelayerStageHoldingDesc",
    tone: "purple",
    withFigures: false,
  },
  no_plan: {
    badge: "quota.smartDelayerBadgeNoPlan",
    title: "quota.smartDelayerStageNoPlan",
    desc: "quota.smartDelayerStageNoPlanDesc",
    tone: "grey",
    withFigures: false,
  },
  not_held: {
    badge: "quota.smartDelayerBadgeNotHeld",
    title: "quota.smartDelayerStageNotHeld",
    desc: "quota.smartDelayerStageNotHeldDesc",
    tone: "grey",
    withFigures: false,
  },
  fallback: {
    badge: "quota.smartDelayerBadgeActive",
    title: "quota.smartDelayerStageHolding",
    desc: "quota.smartDelayerStageHoldingDesc",
    tone: "purple",
    withFigures: false,
  },
  // The stage turns on usage figures that cannot be read.
  unknown: {
    badge: null,
    title: "usage.readErrorTitle",
    desc: "usage.readErrorNoneDesc",
    tone: "grey",
    withFigures: false,
  },
};
