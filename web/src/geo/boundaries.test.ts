import type { MultiPolygon } from "geojson";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { answer, startBackendStandIn } from "../../../testing/servers/backend_stand_in.mjs";
import {
  clearBoundaryCaches,
  districtLabel,
  loadBoundaries,
  loadDistrictLabels,
  loadEgyptDistricts,
  loadWorldCountries,
  mediaUrl,
} from "./boundaries";

type Backend = Awaited<ReturnType<typeof startBackendStandIn>>;
let backend: Backend;

const square = (x0: number, y0: number, x1: number, y1: number) => ({
  type: "Polygon",
  coordinates: [
    [
      [x0, y0],
      [x1, y0],
      [x1, y1],
      [x0, y1],
      [x0, y0],
    ],
  ],
});
const collection = (...features: Array<[Record<string, string>, ReturnType<typeof square>]>) => ({
  type: "FeatureCollection",
  features: features.map(([properties, geometry]) => ({ type: "Feature", properties, geometry })),
});
const api = (alpha3: string, level: string) => `/gb/api/current/gbOpen/${alpha3}/${level}/`;

beforeAll(async () => {
  backend = await startBackendStandIn();
  // Lebanon: a parent level and a district level, served from the media host.
  backend.route("GET", api("LBN", "ADM1"), { gjDownloadURL: `${backend.url}/site/gb/repo/raw/v6/LBN-ADM1.geojson` });
  backend.route(
    "GET",
    "/media/gb/repo/v6/LBN-ADM1.geojson",
    collection(
      [{ shapeName: "North", shapeISO: "LB-AS" }, square(35.8, 34.2, 36.6, 34.7)],
      [{ shapeName: "South" }, square(35.1, 33.0, 35.8, 33.6)],
    ),
  );
  backend.route("GET", api("LBN", "ADM2"), { simplifiedGeometryGeoJSON: `${backend.url}/files/LBN-ADM2.geojson` });
  backend.route(
    "GET",
    "/files/LBN-ADM2.geojson",
    collection(
      [{ shapeName: " Tripoli " }, square(35.8, 34.4, 35.9, 34.5)],
      [{ shapeName: "Tyre", shapeISO: "LB-TY" }, square(35.15, 33.2, 35.3, 33.3)],
      [{}, square(10, 10, 11, 11)],
    ),
  );
  // Jordan: no district level.
  backend.route("GET", api("JOR", "ADM2"), answer(404, { error: "not found" }));
  backend.route("GET", api("JOR", "ADM1"), { gjDownloadURL: `${backend.url}/files/JOR-ADM1.geojson` });
  backend.route(
    "GET",
    "/files/JOR-ADM1.geojson",
    collection([{ shapeName: "Amman", shapeISO: "JO-AM" }, square(35.7, 31.7, 36.3, 32.1)]),
  );
  // Germany: the service fails.
  backend.route("GET", api("DEU", "ADM1"), answer(500, { error: "boom" }));
  // Morocco: the download fails.
  backend.route("GET", api("MAR", "ADM1"), { gjDownloadURL: `${backend.url}/files/missing.geojson` });
});
afterAll(() => backend.close());
// The world map is a large module: its first load is slow on a busy machine.
beforeAll(() => loadWorldCountries(), 120_000);

beforeEach(() => {
  clearBoundaryCaches();
  backend.requests.length = 0;
  window.__BROLT_SETTINGS__ = {
    backendUrl: backend.url,
    boundariesUrl: `${backend.url}/gb/`,
    codeHostSitePrefix: `${backend.url}/site/`,
    codeHostMediaPrefix: `${backend.url}/media/`,
  };
  for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

const apiCalls = (alpha3: string, level: string) => backend.requestsTo(api(alpha3, level)).length;

describe("boundaries from the service", () => {
  it("rewrites code-hosting links to the media host", () => {
    expect(mediaUrl(`${backend.url}/site/o/r/raw/sha/f.geojson`)).toBe(`${backend.url}/media/o/r/sha/f.geojson`);
    expect(mediaUrl("https://elsewhere.test/raw/f")).toBe("https://elsewhere.test/raw/f");
  });

  it("names districts and finds their parent unit by centroid", async () => {
    const set = await loadBoundaries("lb");
    expect(set.features.map((f) => f.properties)).toEqual([
      { id: "LBN:North:Tripoli", name: "Tripoli", parent: "North", label: "Tripoli, North", isEgypt: false },
      { id: "LB-TY", name: "Tyre", parent: "South", label: "Tyre, South", isEgypt: false },
      { id: "LBN_2", name: "Region 3", parent: "Lebanon", label: "Region 3, Lebanon", isEgypt: false },
    ]);
    expect(console.log).toHaveBeenCalledWith("[Geo] Successfully loaded 3 subregions for LB from geoBoundaries");
  });

  it("answers a missing district level with the parent level, cached under that level only", async () => {
    const set = await loadBoundaries("JO", "ADM2");
    expect(set.features.map((f) => f.properties.id)).toEqual(["JO-AM"]);
    expect(await loadBoundaries("JO", "ADM1")).toBe(set);
    expect(apiCalls("JOR", "ADM1")).toBe(1);
    await loadBoundaries("JO", "ADM2");
    expect(apiCalls("JOR", "ADM2")).toBe(2);
  });

  it.each([
    ["DE", "ADM1", "Germany"], // the service fails
    ["MA", "ADM1", "Morocco"], // the download fails
  ])("falls back to the world map's %s on failure, cached under the failed key", async (code, level, name) => {
    const set = await loadBoundaries(code, level as "ADM1");
    expect(set.features).toHaveLength(1);
    expect(set.features[0].properties).toMatchObject({ iso2: code, name, isCountryFallback: true });
    const before = backend.requests.length;
    expect(await loadBoundaries(code, level as "ADM1")).toBe(set);
    expect(backend.requests.length).toBe(before);
    // The cached world map itself is not marked.
    expect((await loadWorldCountries()).features.some((f) => f.properties.isCountryFallback)).toBe(false);
  });

  it("never puts a code that is not three letters into the service's path", async () => {
    const set = await loadBoundaries("../x?y", "ADM1");
    expect(backend.requests).toHaveLength(0);
    // Nothing matches: the whole world, marked as the fallback.
    expect(set.features.length).toBeGreaterThan(200);
    expect(set.features.every((f) => f.properties.isCountryFallback)).toBe(true);
  });
});

describe("Egypt from the bundled files", () => {
  it("labels districts with the Arabic name and the English parent", async () => {
    const set = await loadBoundaries("EGY", "ADM2");
    const byId = new Map(set.features.map((f) => [f.properties.id, f.properties]));
    expect(byId.get("EG010101")).toEqual({
      id: "EG010101",
      name: "الزيتون",
      parent: "Cairo East",
      label: "الزيتون · Cairo East",
      isEgypt: true,
    });
    // One label part missing: the other alone.
    expect(byId.get("EG020101")).toMatchObject({ name: "EG020101", label: "Giza North" });
    expect(byId.get("EG290101")).toMatchObject({ label: "الفرافرة", parent: "" });
    expect(backend.requests).toHaveLength(0);
    expect(await loadBoundaries("eg", "ADM2")).not.toBe(set); // EG and EGY are kept apart
  });

  it("labels parent units and falls back to Egypt as their parent", async () => {
    const set = await loadBoundaries("EG", "ADM1");
    expect(set.features.map((f) => f.properties)).toEqual([
      { id: "EG0101", name: "شرق القاهرة", parent: "القاهرة", label: "شرق القاهرة · Cairo East", isEgypt: true },
      { id: "EG0102", name: "غرب القاهرة", parent: "القاهرة", label: "غرب القاهرة · Cairo West", isEgypt: true },
      { id: "EG0201", name: "Giza North", parent: "Giza", label: "Giza North", isEgypt: true },
    ]);
  });

  it("maps district codes to labels", async () => {
    const labels = await loadDistrictLabels();
    expect(districtLabel("EG010201", labels)).toBe("الزمالك · Cairo West");
    expect(districtLabel("EG999999", labels)).toBe("EG999999");
    expect(districtLabel(null, labels)).toBe("");
    expect((await loadEgyptDistricts()).features).toHaveLength(6);
  });
});

describe("world map", () => {
  it("drops Antarctica, names every country with its flag and splits at the antimeridian", async () => {
    const world = await loadWorldCountries();
    expect(world.features).toHaveLength(240);
    const byName = new Map(world.features.map((f) => [f.properties.name, f]));
    expect(byName.has("Antarctica")).toBe(false);
    expect(byName.get("Egypt")?.properties).toMatchObject({
      id: "EG",
      iso3: "EGY",
      label: "\u{1F1EA}\u{1F1EC} Egypt",
      isEgypt: true,
    });
    expect(byName.get("Northern Cyprus")?.properties).toMatchObject({ id: "X-NC", label: "\u{1F310} Northern Cyprus" });
    const fiji = byName.get("Fiji")!.geometry as MultiPolygon;
    const lngs = fiji.coordinates.flat(2).map(([x]) => x);
    expect(lngs).toContain(180);
    expect(lngs).toContain(-180);
    expect(lngs.every((x) => Math.abs(x) <= 180)).toBe(true);
    expect(await loadWorldCountries()).toBe(world);
  });
});
