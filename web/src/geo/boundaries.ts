// Administrative boundaries: Egypt from the files carried in the bundle,
// other countries from the public boundaries service, and the world map as
// the last resort. Loaders never throw; each level falls back to the next.
import type { Feature, FeatureCollection, GeoJsonProperties, Geometry, Position } from "geojson";
import { feature as topoFeature } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";
import { pageSettings } from "../backend/settings";
import { rawText, type Foreign } from "../text/bidi";
import { countryByNumeric, findCountry, GLOBE, WORLD_MAP_EXTRAS } from "./countries";
import { featureCentroid, pointInFeature, splitAtAntimeridian } from "./geometry";

export type Level = "ADM1" | "ADM2";

export interface BoundaryProperties {
  id: string;
  name: string;
  parent: string;
  label: string;
  isEgypt: boolean;
  isCountryFallback?: boolean;
  iso2?: string;
  iso3?: string;
  flag?: string;
}

export type BoundaryFeature = Feature<Geometry, BoundaryProperties>;
export type BoundarySet = FeatureCollection<Geometry, BoundaryProperties>;

const empty = (): BoundarySet => ({ type: "FeatureCollection", features: [] });

let worldCache: BoundarySet | null = null;
let districtsCache: BoundarySet | null = null;
let labelsCache: Map<string, string> | null = null;
const boundaryCache = new Map<string, BoundarySet>();

// Forgets every loaded set (the next call loads afresh).
export function clearBoundaryCaches(): void {
  worldCache = null;
  districtsCache = null;
  labelsCache = null;
  boundaryCache.clear();
}

function featuresOf(topology: Topology, object: string): Feature<Geometry, GeoJsonProperties>[] {
  const obj = topology.objects[object] as GeometryCollection | undefined;
  if (!obj) throw new Error(`The topology has no object ${object}`);
  return (topoFeature(topology, obj) as FeatureCollection<Geometry, GeoJsonProperties>).features;
}

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : v == null ? "" : String(v));

// "Arabic name · English parent", or whichever part exists.
function twoPartLabel(first: string, second: string, fallback: string): string {
  if (first && second) return `${first} · ${second}`;
  return first || second || fallback;
}

export async function loadWorldCountries(): Promise<BoundarySet> {
  if (worldCache) return worldCache;
  try {
    console.log("[Geo] Fetching world-countries.json TopoJSON...");
    const topology = (await import("world-atlas/countries-50m.json")).default as unknown as Topology;
    const out: BoundaryFeature[] = [];
    for (const f of featuresOf(topology, "countries")) {
      const mapName = text(f.properties?.name);
      const rawId = f.id === undefined ? "" : String(f.id);
      if (rawId === "010" || mapName === "Antarctica") continue;
      splitAtAntimeridian(f);
      let entry = (rawId && (countryByNumeric(rawId.padStart(3, "0")) ?? countryByNumeric(rawId))) || undefined;
      entry ??= WORLD_MAP_EXTRAS[mapName];
      const name = entry?.name || mapName || `Country #${rawId}`;
      entry ??= findCountry(name) ?? undefined;
      const iso2 = entry?.alpha2 || (name === "Egypt" ? "EG" : "");
      const iso3 = entry?.alpha3 || (name === "Egypt" ? "EGY" : "");
      const flag = entry?.flag || GLOBE;
      out.push({
        type: "Feature",
        geometry: f.geometry,
        properties: {
          id: iso2 || rawId || name,
          iso2,
          iso3,
          name,
          parent: "",
          label: `${flag} ${name}`,
          flag,
          isEgypt: iso2 === "EG" || name === "Egypt",
        },
      });
    }
    console.log(`[Geo] Loaded ${out.length} world countries from world-countries.json`);
    worldCache = { type: "FeatureCollection", features: out };
    return worldCache;
  } catch (e) {
    console.error("Error loading world GeoJSON:", e);
    return empty();
  }
}

async function egyptTopology(level: Level): Promise<Topology | null> {
  return level === "ADM2"
    ? (await import("virtual:brolt/egypt-districts")).default
    : (await import("virtual:brolt/egypt-admin2")).default;
}

async function loadEgypt(level: Level): Promise<BoundarySet> {
  const file = level === "ADM2" ? "egyptDistricts.json" : "egy_admin2.json";
  console.log(`[Geo] Loading bundled Egypt ${level} data from ${file}...`);
  const topology = await egyptTopology(level);
  if (!topology) throw new Error(`Failed to load Egypt ${level} data`);
  const features = featuresOf(topology, level === "ADM2" ? "egy_admin3" : "egy_admin2").map((f, i): BoundaryFeature => {
    const p = f.properties ?? {};
    let props: BoundaryProperties;
    if (level === "ADM2") {
      const id = text(p.adm3_pcode) || `EG_${i}`;
      const name = text(p.adm3_name1) || id;
      props = {
        id,
        name,
        parent: text(p.adm2_name),
        label: twoPartLabel(text(p.adm3_name1), text(p.adm2_name), name),
        isEgypt: true,
      };
    } else {
      const id = text(p.adm2_pcode) || `EG_${i}`;
      const name = text(p.adm2_name1) || text(p.adm2_name) || id;
      props = {
        id,
        name,
        parent: text(p.adm1_name1) || text(p.adm1_name) || "Egypt",
        label: twoPartLabel(text(p.adm2_name1), text(p.adm2_name), name),
        isEgypt: true,
      };
    }
    return { type: "Feature", geometry: f.geometry, properties: props };
  });
  return { type: "FeatureCollection", features };
}

// A code-hosting link served from its large-file media host instead.
export function mediaUrl(url: string): string {
  const { codeHostSitePrefix, codeHostMediaPrefix } = pageSettings();
  if (!codeHostSitePrefix || !url.startsWith(codeHostSitePrefix)) return url;
  return codeHostMediaPrefix + url.slice(codeHostSitePrefix.length).replace("/raw/", "/");
}

class BoundaryError extends Error {}

// Features of the service's file for one level, with parents from ADM1.
async function subregionsFrom(meta: unknown, code: string, alpha3: string, level: Level): Promise<BoundarySet> {
  const m = meta as { simplifiedGeometryGeoJSON?: unknown; gjDownloadURL?: unknown } | null;
  const link = text(m?.simplifiedGeometryGeoJSON) || text(m?.gjDownloadURL);
  if (!link) throw new BoundaryError("No GeoJSON download URL in geoBoundaries response");
  const download = await fetch(mediaUrl(link));
  if (!download.ok) throw new BoundaryError(`Failed to fetch GeoJSON from CDN (status ${download.status})`);
  const geojson = (await download.json()) as FeatureCollection<Geometry, GeoJsonProperties>;
  if (!geojson || !Array.isArray(geojson.features)) throw new BoundaryError("The boundary file holds no features");

  const parents = level === "ADM2" ? await loadBoundaries(code, "ADM1") : empty();
  const parentSet = parents.features.some((f) => f.properties.isCountryFallback) ? [] : parents.features;
  const countryName = findCountry(code)?.name ?? "";
  const parentAt = (point: Position | undefined): string => {
    if (!point) return "";
    const hit = parentSet.find((p) => pointInFeature(point, p.geometry));
    return hit ? hit.properties.name : "";
  };

  const features = geojson.features.map((f, i): BoundaryFeature => {
    splitAtAntimeridian(f);
    const iso = text(f.properties?.shapeISO);
    const shapeName = text(f.properties?.shapeName);
    let parent = "";
    if (parentSet.length > 0) {
      const c = featureCentroid(f);
      parent = parentAt(c ? [c[1], c[0]] : undefined) || parentAt(firstPoint(f.geometry));
    }
    let id = iso;
    if (!id)
      id = shapeName ? (parent ? `${alpha3}:${parent}:${shapeName}` : `${alpha3}:${shapeName}`) : `${alpha3}_${i}`;
    const name = shapeName || iso || `Region ${i + 1}`;
    const parentOrCountry = parent || countryName || code;
    return {
      type: "Feature",
      geometry: f.geometry,
      properties: { id, name, parent: parentOrCountry, label: `${name}, ${parentOrCountry}`, isEgypt: false },
    };
  });
  console.log(`[Geo] Successfully loaded ${features.length} subregions for ${code} from geoBoundaries`);
  return { type: "FeatureCollection", features };
}

function firstPoint(g: Geometry | null): Position | undefined {
  if (g?.type === "Polygon") return g.coordinates[0]?.[0];
  if (g?.type === "MultiPolygon") return g.coordinates[0]?.[0]?.[0];
  return undefined;
}

export async function loadBoundaries(code: string, level: Level = "ADM2"): Promise<BoundarySet> {
  const upper = code.trim().toUpperCase();
  const key = `${upper}_${level}`;
  const cached = boundaryCache.get(key);
  if (cached) return cached;

  if (upper === "EG" || upper === "EGY") {
    try {
      const set = await loadEgypt(level);
      boundaryCache.set(key, set);
      return set;
    } catch (e) {
      console.error("Error loading Egypt subregions:", e);
    }
  }

  const country = findCountry(upper);
  const alpha3 = country?.alpha3 || upper;
  try {
    // The code comes from an outside answer: it reaches the service's path
    // only as a plain three-letter code.
    if (!/^[A-Z]{3}$/.test(alpha3)) throw new BoundaryError(`No three-letter code for ${code}`);
    console.log(`[Geo] Fetching geoBoundaries subregions for ${alpha3} (${level})...`);
    const api = `${pageSettings().boundariesUrl.replace(/\/+$/, "")}/api/current/gbOpen/${alpha3}/${level}/`;
    const answer = await fetch(api);
    if (!answer.ok) {
      // Cached under the ADM1 key by that call, not under this one.
      if (level === "ADM2") return await loadBoundaries(code, "ADM1");
      throw new BoundaryError(`geoBoundaries API status ${answer.status} for ${alpha3}`);
    }
    const set = await subregionsFrom(await answer.json(), upper, alpha3, level);
    boundaryCache.set(key, set);
    return set;
  } catch (e) {
    console.warn(`[Geo] Failed geoBoundaries lookup for ${code}. Falling back to world-countries.json:`, e);
    const world = await loadWorldCountries();
    const name = country?.name;
    let matches = world.features.filter(
      (f) => f.properties.iso2 === upper || f.properties.iso3 === alpha3 || (!!name && f.properties.name === name),
    );
    if (matches.length === 0) matches = world.features;
    const set: BoundarySet = {
      type: "FeatureCollection",
      features: matches.map((f) => ({ ...f, properties: { ...f.properties, isCountryFallback: true } })),
    };
    boundaryCache.set(key, set);
    return set;
  }
}

export async function loadEgyptDistricts(): Promise<BoundarySet> {
  if (districtsCache) return districtsCache;
  try {
    const topology = await egyptTopology("ADM2");
    if (!topology) throw new Error("Failed to fetch districts data");
    const features = featuresOf(topology, "egy_admin3").map((f): BoundaryFeature => {
      const p = f.properties ?? {};
      const id = text(p.adm3_pcode);
      const name = text(p.adm3_name1) || id;
      const parent = text(p.adm2_name);
      return {
        type: "Feature",
        geometry: f.geometry,
        properties: { id, name, parent, label: parent ? `${name} · ${parent}` : name, isEgypt: true },
      };
    });
    districtsCache = { type: "FeatureCollection", features };
    return districtsCache;
  } catch (e) {
    console.error("Error loading district GeoJSON:", e);
    return empty();
  }
}

export async function loadDistrictLabels(): Promise<Map<string, string>> {
  if (labelsCache) return labelsCache;
  try {
    const set = await loadEgyptDistricts();
    const labels = new Map<string, string>();
    for (const f of set.features) if (f.properties.id) labels.set(f.properties.id, f.properties.label);
    if (set.features.length > 0) labelsCache = labels;
    return labels;
  } catch (e) {
    console.error("Error loading district labels:", e);
    return new Map();
  }
}

export function districtLabel(id: Foreign | null | undefined, labels: Map<string, string>): Foreign {
  if (!id) return "";
  return labels.get(rawText(id)) ?? id;
}
