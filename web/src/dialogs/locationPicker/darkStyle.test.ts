import { describe, expect, it } from "vitest";
import { rewriteDarkStyle } from "./darkStyle";

// The layers the rewrite touches, as a public dark style names them.
const fixture = {
  version: 8,
  sources: { openmaptiles: { type: "vector", url: "https://elsewhere.example/tiles.json" } },
  glyphs: "https://elsewhere.example/{fontstack}/{range}.pbf",
  sprite: "https://elsewhere.example/sprite",
  layers: [
    { id: "background", type: "background", paint: { "background-color": "#000" } },
    { id: "water", type: "fill", paint: { "fill-color": "#111" } },
    { id: "waterway", type: "line", paint: {} },
    { id: "waterway_river", type: "line" },
    { id: "boundary_country", type: "line", filter: ["==", "admin_level", 2], paint: {} },
    { id: "boundary_state", type: "line" },
    { id: "highway_motorway_casing", type: "line", minzoom: 6, paint: { "line-color": "#fff" } },
    { id: "highway_major_inner", type: "line", minzoom: 3, paint: {} },
    {
      id: "place_country_major",
      type: "symbol",
      layout: { "text-font": ["Open Sans"] },
      paint: { "text-halo-width": 2 },
    },
    { id: "place_country_other", type: "symbol", layout: { "text-font": ["Open Sans"] }, paint: {} },
    { id: "place_city_large", type: "symbol", paint: { "text-halo-color": "#000", "text-halo-width": 1 } },
    { id: "place_city", type: "symbol", paint: {} },
    { id: "place_town", type: "symbol", paint: {} },
    { id: "place_village", type: "symbol", layout: { "text-font": ["Metropolis"] } },
    { id: "building", type: "fill", paint: { "fill-color": "#222" } },
  ],
};

const hosts = { tilesUrl: "http://127.0.0.1:9999/", spriteUrl: "http://127.0.0.1:9999/sprite" };

describe("the dark style rewrite", () => {
  const out = rewriteDarkStyle(fixture, hosts);
  const layer = (id: string) => out.layers!.find((l) => l.id === id)!;

  it("points sources, glyphs and sprite at our hosts and leaves the input as it was", () => {
    expect(out.sources).toEqual({ openmaptiles: { type: "vector", url: "http://127.0.0.1:9999/planet" } });
    expect(out.glyphs).toBe("http://127.0.0.1:9999/fonts/{fontstack}/{range}.pbf");
    expect(out.sprite).toBe("http://127.0.0.1:9999/sprite");
    expect(fixture.layers[0].paint).toEqual({ "background-color": "#000" });
    expect(fixture.sources.openmaptiles.url).toBe("https://elsewhere.example/tiles.json");
  });

  it.each([
    ["background", { paint: { "background-color": "rgb(8,8,10)" } }],
    ["water", { paint: { "fill-color": "rgb(15,35,90)" } }],
    [
      "waterway_river",
      {
        paint: {
          "line-color": "rgb(15,35,90)",
          "line-width": {
            base: 1.4,
            stops: [
              [4, 1.5],
              [8, 2.5],
              [14, 4],
            ],
          },
        },
      },
    ],
    [
      "boundary_country",
      {
        filter: ["all", ["==", "admin_level", 2], ["!=", "maritime", 1]],
        paint: { "line-color": "rgba(148, 163, 184, 0.45)" },
      },
    ],
    ["boundary_state", { filter: ["!=", "maritime", 1] }],
    ["highway_motorway_casing", { minzoom: 5, paint: { "line-color": "#2d3748" } }],
    ["highway_major_inner", { minzoom: 3, paint: {} }],
    [
      "place_country_major",
      {
        minzoom: 2,
        layout: {
          "text-font": ["Noto Sans Regular"],
          "text-size": {
            base: 1.3,
            stops: [
              [0, 8.5],
              [3, 10],
              [4, 11.5],
            ],
          },
        },
        paint: { "text-color": "#e2e8f0", "text-halo-width": 1.2 },
      },
    ],
    [
      "place_country_other",
      {
        minzoom: 2,
        layout: {
          "text-font": ["Noto Sans Regular"],
          "text-size": {
            base: 1,
            stops: [
              [0, 8],
              [6, 10],
            ],
          },
        },
      },
    ],
    [
      "place_city_large",
      {
        minzoom: 5,
        layout: { "text-size": 11 },
        paint: { "text-color": "#cbd5e1", "text-halo-color": "rgba(8,8,10,0.85)", "text-halo-width": 1.1 },
      },
    ],
    ["place_city", { minzoom: 6, layout: { "text-size": 8.5 }, paint: { "text-color": "#94a3b8" } }],
    ["place_town", { minzoom: 7, layout: { "text-size": 8 }, paint: { "text-color": "#94a3b8" } }],
    ["place_village", { minzoom: 8, layout: { "text-font": ["Noto Sans Regular"], "text-size": 8 } }],
    ["building", { paint: { "fill-color": "#222" } }],
  ])("%s", (id, expected) => {
    expect(layer(id)).toMatchObject(expected);
  });

  it("sets no halo or line colour where the layer had none", () => {
    expect(layer("highway_major_inner").paint).toEqual({});
    expect(layer("place_country_other").paint).not.toHaveProperty("text-halo-width");
  });
});
