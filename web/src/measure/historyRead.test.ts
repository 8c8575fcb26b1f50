import { describe, expect, it } from "vitest";
import en from "../i18n/en.json";
import { historyView, unreadNoticeKeys } from "./historyRead";

const lookup = (key: string) => key.split(".").reduce<unknown>((o, k) => (o as Record<string, unknown>)[k], en);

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
});
