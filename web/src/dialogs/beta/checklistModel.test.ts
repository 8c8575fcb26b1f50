import { describe, expect, it } from "vitest";
import type { ChecklistItem, ItemStatus, ProgressRow } from "../../beta/betaChecklist";
import { flaggedCount, inCategory, verifiedCount, verifiedPercent } from "./checklistModel";

const row = (item_id: string, status: ItemStatus): ProgressRow => ({
  tester_user_id: "t",
  item_id,
  status,
  note: null,
  updated_at: "",
});
const item = (id: string, category: ChecklistItem["category"]): ChecklistItem => ({
  id,
  label: id,
  category,
  sort_order: 0,
  auto_checkable: false,
  detection_method: null,
});

describe("checklist figures", () => {
  it("counts automatic and manual passes as verified, flags apart, pending as neither", () => {
    const rows = [row("a", "auto_checked"), row("b", "manually_checked"), row("c", "flagged"), row("d", "pending")];
    expect(verifiedCount(rows)).toBe(2);
    expect(flaggedCount(rows)).toBe(1);
    expect(verifiedCount(new Map(rows.map((r) => [r.item_id, r])).values())).toBe(2);
  });

  it("filters by category, keeping the order", () => {
    const items = [item("w", "website"), item("d1", "desktop"), item("d2", "desktop")];
    expect(inCategory(items, "all")).toBe(items);
    expect(inCategory(items, "desktop").map((i) => i.id)).toEqual(["d1", "d2"]);
    expect(inCategory(items, "extension")).toEqual([]);
  });

  it.each([
    [0, 0, 0],
    [1, 4, 25],
    [3, 3, 100],
    // Progress rows for items no longer listed never overflow the bar.
    [5, 3, 100],
  ])("%i of %i verified fills %i%%", (verified, total, percent) => {
    expect(verifiedPercent(verified, total)).toBe(percent);
  });
});
