// The map's dark vector style: a public dark style document pointed at our
// vector tile service and recoloured for the picker. Fetched once; every
// caller gets its own copy.
import type { StyleSpecification } from "maplibre-gl";
import { pageSettings } from "../../backend/settings";

type Layer = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any
type Style = {
  sources?: Record<string, unknown>;
  glyphs?: string;
  sprite?: unknown;
  layers?: Layer[];
  [k: string]: unknown;
};

export interface StyleHosts {
  tilesUrl: string; // the vector tile service: /planet, /fonts
  spriteUrl: string; // the dark style's sprite
}

const HALO = "rgba(8,8,10,0.85)";
const WATER = "rgb(15,35,90)";

function setPaint(layer: Layer, key: string, value: unknown, onlyWhereSet = false) {
  layer.paint ??= {};
  if (onlyWhereSet && layer.paint[key] === undefined) return;
  layer.paint[key] = value;
}

function setLayout(layer: Layer, key: string, value: unknown) {
  layer.layout ??= {};
  layer.layout[key] = value;
}

// Caps a layer's minimum zoom at `z` (lower stays lower).
function minzoomAtMost(layer: Layer, z: number) {
  if (layer.minzoom === undefined || layer.minzoom > z) layer.minzoom = z;
}

const NOT_MARITIME = ["!=", "maritime", 1];

// A pure rewrite of the style document: the input is left as it was.
export function rewriteDarkStyle(input: Style, hosts: StyleHosts): Style {
  const style: Style = structuredClone(input);
  const tiles = hosts.tilesUrl.replace(/\/+$/, "");
  style.sources = { ...(style.sources ?? {}), openmaptiles: { type: "vector", url: `${tiles}/planet` } };
  style.glyphs = `${tiles}/fonts/{fontstack}/{range}.pbf`;
  style.sprite = hosts.spriteUrl;
  for (const layer of style.layers ?? []) {
    const id: string = layer.id ?? "";
    if (layer.layout?.["text-font"] !== undefined) setLayout(layer, "text-font", ["Noto Sans Regular"]);
    if (id === "background") setPaint(layer, "background-color", "rgb(8,8,10)");
    else if (id === "water") setPaint(layer, "fill-color", WATER);
    else if (id === "waterway" || id.startsWith("waterway_")) {
      setPaint(layer, "line-color", WATER);
      setPaint(layer, "line-width", {
        base: 1.4,
        stops: [
          [4, 1.5],
          [8, 2.5],
          [14, 4],
        ],
      });
    } else if (id.startsWith("boundary_")) {
      setPaint(layer, "line-color", "rgba(148, 163, 184, 0.45)");
      layer.filter = layer.filter ? ["all", layer.filter, NOT_MARITIME] : NOT_MARITIME;
    } else if (id.startsWith("highway_motorway") || id.startsWith("highway_major")) {
      minzoomAtMost(layer, 5);
      setPaint(layer, "line-color", "#2d3748", true);
    } else if (id.startsWith("place_country")) {
      layer.minzoom = 2;
      setPaint(layer, "text-color", "#e2e8f0");
      setPaint(layer, "text-halo-color", HALO, true);
      setPaint(layer, "text-halo-width", 1.2, true);
      setLayout(
        layer,
        "text-size",
        id === "place_country_major"
          ? {
              base: 1.3,
              stops: [
                [0, 8.5],
                [3, 10],
                [4, 11.5],
              ],
            }
          : {
              base: 1,
              stops: [
                [0, 8],
                [6, 10],
              ],
            },
      );
    } else if (id === "place_city_large") {
      layer.minzoom = 5;
      setLayout(layer, "text-size", 11);
      setPaint(layer, "text-color", "#cbd5e1");
      setPaint(layer, "text-halo-color", HALO, true);
      setPaint(layer, "text-halo-width", 1.1, true);
    } else if (id === "place_city") {
      layer.minzoom = 6;
      setLayout(layer, "text-size", 8.5);
      setPaint(layer, "text-color", "#94a3b8");
      setPaint(layer, "text-halo-width", 1, true);
    } else if (id === "place_town") {
      layer.minzoom = 7;
      setLayout(layer, "text-size", 8);
      setPaint(layer, "text-color", "#94a3b8");
    } else if (id.startsWith("place_")) {
      layer.minzoom = 8;
      setLayout(layer, "text-size", 8);
    }
  }
  return style;
}

let fetched: Promise<Style> | null = null;

// The rewritten dark style, fetched once; a failed fetch may be tried again.
export async function darkMatterStyle(fetchImpl: typeof fetch = fetch): Promise<StyleSpecification> {
  const s = pageSettings();
  fetched ??= (async () => {
    const answer = await fetchImpl(s.darkStyleUrl);
    if (!answer.ok) throw new Error(`Failed to fetch Dark Matter style: ${answer.status}`);
    return rewriteDarkStyle(await answer.json(), { tilesUrl: s.mapTilesUrl, spriteUrl: s.darkSpriteUrl });
  })();
  try {
    return structuredClone(await fetched) as unknown as StyleSpecification;
  } catch (e) {
    fetched = null;
    throw e;
  }
}

// The tile service's own dark style, when ours cannot be had.
export function fallbackStyleUrl(): string {
  return `${pageSettings().mapTilesUrl.replace(/\/+$/, "")}/styles/dark`;
}

export function satelliteTileUrl(): string {
  return `${pageSettings().satelliteTilesUrl.replace(/\/+$/, "")}/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}`;
}
