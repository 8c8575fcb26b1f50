// The map libraries are large and only the location picker needs them: they
// load, once, when a map first opens, never with the pages' first script.
export interface MapLibraries {
  L: typeof import("leaflet");
  maplibregl: typeof import("maplibre-gl");
}

let loading: Promise<MapLibraries> | null = null;

export function loadMapLibraries(): Promise<MapLibraries> {
  loading ??= Promise.all([import("leaflet"), import("maplibre-gl")]).then(
    ([leaflet, maplibre]) => ({
      L: (leaflet as { default?: typeof import("leaflet") }).default ?? leaflet,
      maplibregl: (maplibre as { default?: typeof import("maplibre-gl") }).default ?? maplibre,
    }),
    (e) => {
      loading = null; // a failed load may be tried again
      throw e;
    },
  );
  return loading;
}
