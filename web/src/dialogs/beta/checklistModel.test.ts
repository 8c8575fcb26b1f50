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
  it("counts automatic and manual passes of the listed items as verified, flags apart, pending as neither", () => {
    const rows = [row("a", "auto_checked"), row("b", "manually_checked"), row("c", "flagged"), row("d", "pending")];
    // Rows of items the list does not hold ("e", "f") are not counted.
    rows.push(row("e", "auto_checked"), row("f", "flagged"));
    const progress = new Map(rows.map((r) => [r.item_id, r]));
    const items = ["a", "b", "c", "d", "g"].map((id) => item(id, "desktop"));
    expect(verifiedCount(items, progress)).toBe(2);
    expect(flaggedCount(items, progress)).toBe(1);
    // Ticks with no list at all: nothing verified out of nothing.
    expect(verifiedCount([], progress)).toBe(0);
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
