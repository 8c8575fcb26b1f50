import type { Feature, MultiPolygon, Polygon } from "geojson";
import { describe, expect, it } from "vitest";
import { loadEgyptDistricts } from "./boundaries";
import {
  distanceToFeature,
  districtAt,
  featureCentroid,
  haversineMeters,
  pointInFeature,
  splitAtAntimeridian,
} from "./geometry";

const square = (x0: number, y0: number, x1: number, y1: number) => [
  [x0, y0],
  [x1, y0],
  [x1, y1],
  [x0, y1],
  [x0, y0],
];
const polygon = (...rings: number[][][]): Feature<Polygon> => ({
  type: "Feature",
  properties: {},
  geometry: { type: "Polygon", coordinates: rings },
});

describe("point in feature", () => {
  const donut = polygon(square(0, 0, 10, 10), square(4, 4, 6, 6));

  it.each([
    [[2, 2], true],
    [[5, 5], false], // in the hole
    [[11, 5], false],
    [[-0.5, 5], false],
  ])("%j inside the donut: %s", (point, inside) => {
    expect(pointInFeature(point, donut.geometry)).toBe(inside);
  });

  it("counts any part of a multipolygon", () => {
    const multi: MultiPolygon = { type: "MultiPolygon", coordinates: [[square(0, 0, 1, 1)], [square(5, 5, 6, 6)]] };
    expect(pointInFeature([5.5, 5.5], multi)).toBe(true);
    expect(pointInFeature([3, 3], multi)).toBe(false);
    expect(pointInFeature([0.5, 0.5], null)).toBe(false);
  });

  it("finds the district under a point, the one in a hole included", async () => {
    const districts = await loadEgyptDistricts();
    // Inside the outer district's hole lies a district of its own.
    expect(districtAt(30.13, 31.37, districts)?.id).toBe("EG010106");
    expect(districtAt(30.15, 31.39, districts)?.id).toBe("EG010102");
    expect(districtAt(30.01, 31.24, districts)).toEqual({ id: "EG010201", label: "الزمالك · Cairo West" });
    expect(districtAt(10, 10, districts)).toBeNull();
  });
});

describe("distances", () => {
  it("haversine matches a known great-circle distance", () => {
    // London Bridge to the Statue of Liberty.
    expect(haversineMeters(51.5007, -0.1246, 40.6892, -74.0445) / 1000).toBeCloseTo(5574.8, 0);
    expect(haversineMeters(30, 31, 30, 31)).toBe(0);
  });

  it("is zero inside, Infinity without geometry, and reaches edges between vertices", () => {
    const box = polygon(square(31, 30, 32, 31));
    expect(distanceToFeature(box, 30.5, 31.5)).toBe(0);
    expect(distanceToFeature({ type: "Feature", properties: {}, geometry: null as never }, 30, 31)).toBe(Infinity);
    // Due south of the middle of the bottom edge: the edge, not a corner, is nearest.
    const d = distanceToFeature(box, 29.9, 31.5);
    expect(d).toBeCloseTo(11_132, -1);
    expect(d).toBeLessThan(haversineMeters(29.9, 31.5, 30, 31));
  });

  it("gives the true minimum unless a stop distance lets it end early", () => {
    // Two rings: the first is far, the second near.
    const f: Feature<MultiPolygon> = {
      type: "Feature",
      properties: {},
      geometry: { type: "MultiPolygon", coordinates: [[square(31, 30, 31.1, 30.1)], [square(31.5, 30, 31.6, 30.1)]] },
    };
    const exact = distanceToFeature(f, 30.05, 31.45);
    expect(exact).toBeCloseTo(0.05 * 111_319.5 * Math.cos((30.05 * Math.PI) / 180), -1);
    const early = distanceToFeature(f, 30.05, 31.45, 60_000);
    expect(early).toBeLessThanOrEqual(60_000);
    expect(early).toBeGreaterThan(exact);
  });

  it("averages every vertex for the centroid, as latitude then longitude", () => {
    const tri = polygon([
      [0, 0],
      [3, 0],
      [0, 3],
      [0, 0],
    ]);
    expect(featureCentroid(tri)).toEqual([0.75, 0.75]);
    expect(featureCentroid({ type: "Feature", properties: {}, geometry: null as never })).toBeNull();
  });
});

describe("antimeridian", () => {
  it("cuts a ring from 179 to -179 into two pieces meeting at 180 and -180", () => {
    const f = polygon(
      [
        [179, 0],
        [-179, 0],
        [-179, 2],
        [179, 2],
        [179, 0],
      ],
      square(179.2, 0.5, 179.5, 1), // a hole, dropped by the split
    );
    splitAtAntimeridian(f);
    const g = f.geometry as unknown as MultiPolygon;
    expect(g.type).toBe("MultiPolygon");
    expect(g.coordinates).toHaveLength(2);
    const [east, west] = g.coordinates.map((p) => p[0]);
    expect(g.coordinates.every((p) => p.length === 1)).toBe(true);
    expect(new Set(east.map(([x]) => x))).toEqual(new Set([179, 180]));
    expect(new Set(west.map(([x]) => x))).toEqual(new Set([-180, -179]));
    for (const ring of [east, west]) expect(ring[0]).toEqual(ring[ring.length - 1]);
    // The crossing latitudes are interpolated: here the edges are level.
    expect(new Set(east.filter(([x]) => x === 180).map(([, y]) => y))).toEqual(new Set([0, 2]));
  });

  it("interpolates the crossing latitude and leaves unsplit parts alone", () => {
    const f: Feature<MultiPolygon> = {
      type: "Feature",
      properties: {},
      geometry: {
        type: "MultiPolygon",
        coordinates: [
          [
            [
              [178, 0],
              [-178, 4],
              [-178, 6],
              [178, 6],
              [178, 0],
            ],
          ],
          [square(10, 10, 11, 11), square(10.2, 10.2, 10.4, 10.4)],
        ],
      },
    };
    splitAtAntimeridian(f);
    const parts = f.geometry.coordinates;
    expect(parts).toHaveLength(3);
    expect(parts[0][0]).toContainEqual([180, 2]);
    expect(parts[1][0]).toContainEqual([-180, 2]);
    expect(parts[2]).toHaveLength(2); // the hole survives in the unsplit part
  });
});
