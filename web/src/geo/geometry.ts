// Plane and sphere helpers for boundary features. Positions are GeoJSON's
// [longitude, latitude]; the functions that take a map point take latitude
// first, as the map does.
import type { Feature, FeatureCollection, Geometry, MultiPolygon, Position } from "geojson";

const EARTH_RADIUS_M = 6_371_000;
const METRES_PER_DEGREE = 111_319.5;

type Ring = Position[];

function polygonsOf(geometry: Geometry | null | undefined): Ring[][] {
  if (!geometry) return [];
  if (geometry.type === "Polygon") return [geometry.coordinates];
  if (geometry.type === "MultiPolygon") return geometry.coordinates;
  return [];
}

// Even-odd ray test.
function inRing(lng: number, lat: number, ring: Ring): boolean {
  let inside = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const [xi, yi] = ring[i];
    const [xj, yj] = ring[j];
    if (yi > lat !== yj > lat && lng < ((xj - xi) * (lat - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

export function pointInFeature(point: Position, geometry: Geometry | null | undefined): boolean {
  const [lng, lat] = point;
  return polygonsOf(geometry).some(
    ([outer, ...holes]) => !!outer && inRing(lng, lat, outer) && !holes.some((h) => inRing(lng, lat, h)),
  );
}

// Per-geometry bounding boxes, so a scan over thousands of districts skips
// most of them without walking their rings. Same answers as without.
const boxes = new WeakMap<object, [number, number, number, number]>();

function boxOf(geometry: Geometry): [number, number, number, number] {
  let box = boxes.get(geometry);
  if (!box) {
    box = [Infinity, Infinity, -Infinity, -Infinity];
    for (const poly of polygonsOf(geometry)) {
      for (const [x, y] of poly[0] ?? []) {
        if (x < box[0]) box[0] = x;
        if (y < box[1]) box[1] = y;
        if (x > box[2]) box[2] = x;
        if (y > box[3]) box[3] = y;
      }
    }
    boxes.set(geometry, box);
  }
  return box;
}

export interface DistrictHit {
  id: string;
  label: string;
}

export function districtAt(lat: number, lng: number, collection: FeatureCollection): DistrictHit | null {
  for (const f of collection.features) {
    const id = f.properties?.id;
    if (!f.geometry || id === undefined || id === null || id === "") continue;
    const [x0, y0, x1, y1] = boxOf(f.geometry);
    if (lng < x0 || lng > x1 || lat < y0 || lat > y1) continue;
    if (pointInFeature([lng, lat], f.geometry)) return { id: String(id), label: String(f.properties?.label ?? id) };
  }
  return null;
}

// The plain average of every vertex, as [latitude, longitude].
export function featureCentroid(feature: Feature): [number, number] | null {
  let sx = 0;
  let sy = 0;
  let n = 0;
  for (const poly of polygonsOf(feature.geometry)) {
    for (const ring of poly) {
      for (const [x, y] of ring) {
        sx += x;
        sy += y;
        n += 1;
      }
    }
  }
  return n === 0 ? null : [sy / n, sx / n];
}

const rad = (d: number) => (d * Math.PI) / 180;

export function haversineMeters(lat1: number, lng1: number, lat2: number, lng2: number): number {
  const dLat = rad(lat2 - lat1);
  const dLng = rad(lng2 - lng1);
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(rad(lat1)) * Math.cos(rad(lat2)) * Math.sin(dLng / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(a)));
}

// Distance from the origin to segment a-b, on a plane in metres.
function segmentDistance(ax: number, ay: number, bx: number, by: number): number {
  const dx = bx - ax;
  const dy = by - ay;
  const len2 = dx * dx + dy * dy;
  const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, -(ax * dx + ay * dy) / len2));
  return Math.hypot(ax + t * dx, ay + t * dy);
}

// Metres from the point to the feature: 0 inside, Infinity without geometry.
// With a stop distance the scan of a polygon ends at the first distance at or
// below it, which answers "within stopMeters?" quickly; leave it 0 for the
// true nearest distance.
export function distanceToFeature(feature: Feature, lat: number, lng: number, stopMeters = 0): number {
  const polys = polygonsOf(feature.geometry);
  if (polys.length === 0) return Infinity;
  if (pointInFeature([lng, lat], feature.geometry)) return 0;
  const kx = METRES_PER_DEGREE * Math.cos(rad(lat));
  const ky = METRES_PER_DEGREE;
  let best = Infinity;
  for (const poly of polys) {
    scan: for (const ring of poly) {
      for (let i = 0; i < ring.length; i++) {
        const [x, y] = ring[i];
        best = Math.min(best, haversineMeters(lat, lng, y, x));
        if (i > 0) {
          const [px, py] = ring[i - 1];
          best = Math.min(best, segmentDistance((px - lng) * kx, (py - lat) * ky, (x - lng) * kx, (y - lat) * ky));
        }
        if (best <= stopMeters) break scan;
      }
    }
  }
  return best;
}

function closed(ring: Ring): Ring {
  const first = ring[0];
  const last = ring[ring.length - 1];
  if (ring.length > 0 && (first[0] !== last[0] || first[1] !== last[1])) ring.push([first[0], first[1]]);
  return ring;
}

// Cuts a ring where an edge jumps more than 180 degrees of longitude.
function splitRing(ring: Ring): Ring[] {
  if (ring.length === 0) return [ring];
  const pieces: Ring[] = [[ring[0]]];
  for (let i = 1; i < ring.length; i++) {
    const a = ring[i - 1];
    const b = ring[i];
    if (Math.abs(b[0] - a[0]) > 180) {
      const side = a[0] >= 0 ? 180 : -180;
      const bLng = b[0] + (side > 0 ? 360 : -360);
      const t = bLng === a[0] ? 0.5 : (side - a[0]) / (bLng - a[0]);
      const lat = a[1] + t * (b[1] - a[1]);
      pieces[pieces.length - 1].push([side, lat]);
      pieces.push([[-side, lat]]);
    }
    pieces[pieces.length - 1].push(b);
  }
  if (pieces.length > 1) {
    // The ring is a loop: its last piece runs on into the first.
    const last = pieces.pop()!;
    const first = pieces[0];
    const join = last[last.length - 1];
    const start = first[0];
    pieces[0] = join[0] === start[0] && join[1] === start[1] ? [...last, ...first.slice(1)] : [...last, ...first];
  }
  return pieces.map(closed);
}

// Splits the outer rings of a polygon or multipolygon at +-180 degrees, in
// place. A split polygon becomes a multipolygon of its pieces, without holes.
export function splitAtAntimeridian<F extends Feature>(feature: F): F {
  const g = feature.geometry;
  if (!g) return feature;
  if (g.type === "Polygon") {
    const pieces = splitRing(g.coordinates[0] ?? []);
    if (pieces.length > 1) {
      feature.geometry = { type: "MultiPolygon", coordinates: pieces.map((p) => [p]) } as MultiPolygon;
    }
  } else if (g.type === "MultiPolygon") {
    const parts: Position[][][] = [];
    for (const part of g.coordinates) {
      const pieces = splitRing(part[0] ?? []);
      if (pieces.length > 1) parts.push(...pieces.map((p) => [p]));
      else parts.push(part);
    }
    (g as MultiPolygon).coordinates = parts;
  }
  return feature;
}
