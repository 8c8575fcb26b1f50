import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge";
import { formatBytes, formatSpeed, throttleBadge } from "./numbers";
import { clockUses12h, formatDateTime, formatTime, reloadClockFlag, syncTimeFormat } from "./time";
import { KEYS } from "../storage/storage";

describe("byte size", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1000, "1000 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 * 2.345, "2.35 MB"],
    [2 ** 30, "1 GB"],
    [1099511627776, "1 TB"],
    [1024 ** 4 * 1023.5, "1023.5 TB"],
    // Past the last unit the number grows instead of running off the unit list.
    [1024 ** 5, "1024 TB"],
    [1024 ** 6, "1048576 TB"],
    [Number.MAX_SAFE_INTEGER, "8192 TB"],
    [0.5, "0.5 B"],
    [-2048, "0 B"],
    [Number.NaN, "0 B"],
    [null, "0 B"],
  ])("%s bytes → %s", (n, text) => {
    expect(formatBytes(n as number)).toBe(text);
  });
});

describe("speed number", () => {
  it.each([
    [256.4, "256"],
    [100, "100"],
    [56.78, "56.8"],
    [10, "10.0"],
    [5.5, "5.50"],
    [0, "0.00"],
    [Number.NaN, "0.00"],
  ])("%s Mbit/s → %s", (n, text) => {
    expect(formatSpeed(n)).toBe(text);
  });
});

describe("throttle badge", () => {
  it.each([
    ["none", "Optimal · Normal", "green"],
    ["possible_throttle", "Possible Throttle", "amber"],
    ["quota_exhausted", "Quota Throttled (~256kbps)", "red"],
    ["rate_limited", "Rate Limited (429)", "orange"],
    ["upload_failed", "Upload Benchmark Failed", "rose"],
    ["test_failed", "Test Failed", "rose"],
    ["something_new", "something_new", "grey"],
    ["toString", "toString", "grey"],
  ])("%s", (state, label, color) => {
    expect(throttleBadge(state)).toEqual({ label, color });
  });
});

describe("time of day", () => {
  // 2026-03-07 09:05:04 local time, whatever the zone of the test run.
  const when = new Date(2026, 2, 7, 9, 5, 4);
  const seconds = Math.floor(when.getTime() / 1000);

  it("reads a number below 1e10 as seconds and a larger one as milliseconds", () => {
    for (const value of [seconds, seconds * 1000, when, when.toISOString()]) {
      expect(formatTime(value, {}, false)).toBe("09:05");
      expect(formatTime(value, { seconds: true }, false)).toBe("09:05:04");
      expect(formatDateTime(value, false)).toBe("2026-03-07 09:05");
    }
  });

  it.each([[0], [""], [null], [undefined], ["not a date"], [Number.NaN]])("gives — for %s", (value) => {
    expect(formatTime(value as never)).toBe("—");
    expect(formatDateTime(value as never)).toBe("—");
  });

  it("writes a 12-hour clock without a leading zero and with the day period", () => {
    const text = formatTime(seconds, {}, true);
    expect(text).toMatch(/^9:05\s?(AM|am|a\.m\.)/);
    const evening = formatTime(new Date(2026, 2, 7, 21, 5), {}, true);
    expect(evening).toMatch(/^9:05\s?(PM|pm|p\.m\.)/);
    expect(formatTime(new Date(2026, 2, 7, 0, 7), {}, false)).toBe("00:07");
  });
});

describe("clock setting", () => {
  afterEach(() => {
    localStorage.clear();
    delete window.__BROLT__;
  });

  it("takes the stored flag until the program answers, then the answer", async () => {
    localStorage.setItem(KEYS.uses12h, "true");
    reloadClockFlag();
    expect(clockUses12h()).toBe(true);
    expect(formatTime(new Date(2026, 0, 1, 15, 30))).toMatch(/^3:30/);

    installFakeBridge({ commands: { get_time_format: () => ({ uses_12_hour: false, format_string: "HH:mm" }) } });
    await syncTimeFormat();
    expect(clockUses12h()).toBe(false);
    expect(localStorage.getItem(KEYS.uses12h)).toBe("false");
    expect(formatTime(new Date(2026, 0, 1, 15, 30))).toBe("15:30");
  });

  it("keeps the flag when the program cannot answer", async () => {
    localStorage.setItem(KEYS.uses12h, "true");
    reloadClockFlag();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakeBridge({
      commands: {
        get_time_format: () => {
          throw "no locale";
        },
      },
    });
    await syncTimeFormat();
    expect(clockUses12h()).toBe(true);
    expect(warn).toHaveBeenCalledWith("Failed to get time format from OS:", "no locale");
    warn.mockRestore();
  });

  it("reads anything but the stored text true as the 24-hour clock", () => {
    for (const stored of ["TRUE", "1", "yes", ""]) {
      localStorage.setItem(KEYS.uses12h, stored);
      reloadClockFlag();
      expect(clockUses12h()).toBe(false);
    }
  });
});
