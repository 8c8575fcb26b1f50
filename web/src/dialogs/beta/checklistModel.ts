// What the checklist dialog shows of the items and the tester's progress.
import type { Category, ChecklistItem, ItemStatus, ProgressRow } from "../../beta/betaChecklist";

export type CategoryFilter = "all" | Category;

export const CATEGORIES: CategoryFilter[] = ["all", "desktop", "extension", "website"];

export const TAGS: Partial<Record<ItemStatus, string>> = {
  auto_checked: "AUTO-CHECKED",
  manually_checked: "MANUAL-PASS",
  flagged: "FLAGGED",
};

export function verifiedCount(rows: Iterable<ProgressRow>): number {
  let n = 0;
  for (const r of rows) if (r.status === "auto_checked" || r.status === "manually_checked") n++;
  return n;
}

export function flaggedCount(rows: Iterable<ProgressRow>): number {
  return [...rows].filter((r) => r.status === "flagged").length;
}

export function inCategory(items: ChecklistItem[], category: CategoryFilter): ChecklistItem[] {
  return category === "all" ? items : items.filter((i) => i.category === category);
}

// The bar's width in percent.
export function verifiedPercent(verified: number, total: number): number {
  return total ? Math.min(100, (verified / total) * 100) : 0;
}
