// What the checklist dialog shows of the items and the tester's progress.
import type { Category, ChecklistItem, ItemStatus, ProgressRow } from "../../beta/betaChecklist";

export type CategoryFilter = "all" | Category;

export const CATEGORIES: CategoryFilter[] = ["all", "desktop", "extension", "website"];

export const TAGS: Partial<Record<ItemStatus, string>> = {
  auto_checked: "AUTO-CHECKED",
  manually_checked: "MANUAL-PASS",
  flagged: "FLAGGED",
};

// Only the listed items count: the backend keeps rows of items it no longer
// lists, and ticks an item the program proves whether it is listed or not,
// so the figure can never pass the number of items.
function countOf(items: ChecklistItem[], progress: Map<string, ProgressRow>, holds: (s: ItemStatus) => boolean) {
  return items.filter((i) => {
    const status = progress.get(i.id)?.status;
    return status !== undefined && holds(status);
  }).length;
}

export function verifiedCount(items: ChecklistItem[], progress: Map<string, ProgressRow>): number {
  return countOf(items, progress, (s) => s === "auto_checked" || s === "manually_checked");
}

export function flaggedCount(items: ChecklistItem[], progress: Map<string, ProgressRow>): number {
  return countOf(items, progress, (s) => s === "flagged");
}

export function inCategory(items: ChecklistItem[], category: CategoryFilter): ChecklistItem[] {
  return category === "all" ? items : items.filter((i) => i.category === category);
}

// The bar's width in percent.
export function verifiedPercent(verified: number, total: number): number {
  return total ? Math.min(100, (verified / total) * 100) : 0;
}
