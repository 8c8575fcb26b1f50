import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import ar from "../i18n/ar.json";
import en from "../i18n/en.json";
import { HISTORY_RESTORING, historyView, unreadNoticeKeys, unreadTitleKey } from "./historyRead";

const lookupIn = (table: unknown, key: string) =>
  key.split(".").reduce<unknown>((o, k) => (o as Record<string, unknown>)[k], table);
const lookup = (key: string) => lookupIn(en, key);

describe("a history's notice", () => {
  it("says none recorded only for a history that was read, and cannot be read otherwise", () => {
    const cases: [number, string | null, string, string | null, string | null][] = [
      [0, null, "none", null, null],
      [3, null, "rows", null, null],
      [0, "usage.db is a link", "unread", "Speed test history cannot be read", en.common.nothingReadYet],
      [
        3,
        "database disk image is malformed",
        "unreadHeld",
        "Speed test history cannot be read",
        en.speed.historyUnreadHeld,
      ],
    ];
    for (const [rows, error, view, title, desc] of cases) {
      expect(historyView(rows, error), `${rows} ${error}`).toBe(view);
      const keys = unreadNoticeKeys("speed", historyView(rows, error));
      expect(keys && lookup(keys.title)).toBe(title);
      expect(keys && lookup(keys.desc)).toBe(desc);
    }
    expect(lookup(unreadNoticeKeys("latency", "unreadHeld")!.title)).toBe("Ping samples cannot be read");
    expect(lookup(unreadNoticeKeys("latency", "unreadHeld")!.desc)).toBe(en.latency.samplesUnreadHeld);
  });

  it("says a history being restored in the page's language, as the program words it", () => {
    const source = readFileSync(resolve(__dirname, "../../../desktop/core/usage/usage_histories.h"), "utf8");
    const worded = /kHistoryRestoringMessage =\s*"([^"]+)";/.exec(source);
    expect(worded?.[1]).toBe(HISTORY_RESTORING);
    for (const kind of ["speed", "latency"] as const) {
      const fresh = unreadNoticeKeys(kind, historyView(0, HISTORY_RESTORING), HISTORY_RESTORING)!;
      expect(lookup(fresh.title)).toBe("The history is being restored");
      expect(lookupIn(ar, fresh.title)).toBe("يجري استرجاع السجل");
      expect(lookup(fresh.desc)).toBe(en.common.historyRestoringDesc);
      expect(lookupIn(ar, fresh.desc)).toBe(ar.common.historyRestoringDesc);
      const held = unreadNoticeKeys(kind, historyView(4, HISTORY_RESTORING), HISTORY_RESTORING)!;
      expect(held.title).toBe(fresh.title);
      expect(held.desc).toBe(unreadNoticeKeys(kind, "unreadHeld", "disk I/O error")!.desc);
      expect(unreadTitleKey(kind, HISTORY_RESTORING)).toBe(fresh.title);
      expect(unreadTitleKey(kind, "disk I/O error")).not.toBe(fresh.title);
    }
  });
});
