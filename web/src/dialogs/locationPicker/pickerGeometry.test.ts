import { describe, expect, it } from "vitest";
import type { BoundarySet } from "../../geo/boundaries";
import { haversineMeters } from "../../geo/geometry";
import {
  cityCentre,
  clampToCircle,
  formatCountdown,
  geofenceRadius,
  ipZoneCentre,
  isForSession,
  nearbyDistricts,
  newSessionId,
  pickDistrict,
  secondsUntil,
  setCentre,
  type LatLng,
} from "./pickerGeometry";

// Squares of `size` degrees with their lower-left corner at (lat, lng).
function square(id: string, lat: number, lng: number, size: number, extra: Record<string, unknown> = {}) {
  return {
    type: "Feature" as const,
    properties: { id, name: id, parent: "", label: `${id} label`, isEgypt: false, ...extra },
    geometry: {
      type: "Polygon" as const,
      coordinates: [
        [
          [lng, lat],
          [lng + size, lat],
          [lng + size, lat + size],
          [lng, lat + size],
          [lng, lat],
        ],
      ],
    },
  };
}
const set = (...features: ReturnType<typeof square>[]): BoundarySet => ({ type: "FeatureCollection", features });

describe("where the map starts", () => {
  it.each([
    ["EG", "Egypt", "Alexandria", [31.2001, 29.9187]],
    ["EG", "Egypt", "Giza", [30.0131, 31.2089]],
    ["EG", "Egypt", null, [30.0444, 31.2357]],
    ["", "Arab Republic of Egypt", "Port Said", [30.0444, 31.2357]],
    ["TR", "Türkiye", "Ankara", [39.9334, 32.8597]],
    ["XX", "Turkey", "IZMIR", [38.4237, 27.1428]],
    ["TR", "Türkiye", "Bursa", [41.0082, 28.9784]],
    ["de", "Germany", "Munich", [52.52, 13.405]],
    ["US", "United States", null, [38.9072, -77.0369]],
    ["FR", "France", "Paris", null],
  ])("%s %s %s", (code, name, city, centre) => {
    expect(ipZoneCentre(code, name, city)).toEqual(centre);
  });

  it("moves to the first district naming the city, and to the middle of a set without one", () => {
    const s = set(
      square("a", 30, 31, 0.1, { label: "الزيتون · Cairo East" }),
      square("b", 31, 30, 0.2, { label: "Alex" }),
    );
    expect(cityCentre(s, "cairo")).toEqual([30.04, 31.04]);
    expect(cityCentre(s, "Aswan")).toBeNull();
    const [lat, lng] = setCentre(s)!;
    expect(lat).toBeCloseTo(30.56, 2);
    expect(lng).toBeCloseTo(30.56, 2);
  });
});

describe("the geofence", () => {
  it.each([
    [12, 25_000],
    [150_000, 80_000],
    [30_000, 30_000],
    [null, 40_000],
    [Number.NaN, 40_000],
  ])("accuracy %s m gives a radius of %s m", (accuracy, radius) => {
    expect(geofenceRadius(accuracy)).toBe(radius);
  });

  it("puts a centre dragged 50 km east back on the 40 km circle, due east", () => {
    const base: LatLng = [30.0444, 31.2357];
    const east = 50_000 / (111_319.5 * Math.cos((base[0] * Math.PI) / 180));
    const back = clampToCircle(base, [base[0], base[1] + east], 40_000)!;
    expect(back[0]).toBeCloseTo(base[0], 9);
    expect(back[1]).toBeGreaterThan(base[1]);
    expect(haversineMeters(base[0], base[1], back[0], back[1])).toBeCloseTo(40_000, -2);
  });

  it("leaves a centre inside the circle alone", () => {
    expect(clampToCircle([30, 31], [30.1, 31.1], 40_000)).toBeNull();
  });
});

describe("districts near the pin", () => {
  const s = set(
    square("Zed", 30, 31, 0.05),
    square("Alpha", 30.1, 31, 0.05),
    square("Far", 33, 35, 0.1),
    square("Farther", 40, 40, 0.1),
  );

  it("lists every district within the radius in label order", () => {
    expect(nearbyDistricts(s, [30.06, 31.02], 40_000, "en").map((d) => d.id)).toEqual(["Alpha", "Zed"]);
  });

  it("gives only the nearest district when none lies within the radius", () => {
    expect(nearbyDistricts(s, [32.5, 34.5], 25_000, "en")).toEqual([{ id: "Far", label: "Far label" }]);
  });

  it.each([
    ["inside a district", [30.02, 31.02] as LatLng, "Zed"],
    ["far from all, still the nearest", [38, 39] as LatLng, "Farther"],
  ])("picks %s", (_n, point, id) => {
    expect(pickDistrict(s, point)?.id).toBe(id);
  });

  it("picks nothing from an empty set", () => {
    expect(pickDistrict(set(), [30, 31])).toBeNull();
    expect(nearbyDistricts(null, [30, 31], 40_000)).toEqual([]);
  });
});

describe("the phone check", () => {
  it.each([
    ["direct", "s1", true],
    ["s1", "s1", true],
    ["s2", "s1", false],
    [undefined, "s1", false],
    ["direct", null, true],
    [null, null, false],
  ])("a message for %s reaches the session %s: %s", (message, session, checks) => {
    expect(isForSession(session, message)).toBe(checks);
  });

  it("counts down in whole seconds and shows minutes and seconds", () => {
    const now = Date.parse("2026-12-14T12:00:00Z");
    expect(secondsUntil("2026-12-14T12:09:59.900Z", now)).toBe(599);
    expect(secondsUntil("2026-12-14T11:00:00Z", now)).toBe(0);
    expect(secondsUntil(null, now)).toBe(0);
    expect(formatCountdown(599)).toBe("09:59");
    expect(formatCountdown(0)).toBe("00:00");
  });

  it("makes a UUID, or the desk form from the random source without one", () => {
    expect(newSessionId()).toMatch(/^[0-9a-f-]{36}$/);
    const uuid = crypto.randomUUID;
    Object.defineProperty(crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      expect(newSessionId(1765713600000)).toMatch(/^brolt_desk_[0-9a-z]{13}_1765713600000$/);
    } finally {
      Object.defineProperty(crypto, "randomUUID", { value: uuid, configurable: true });
    }
  });
});
