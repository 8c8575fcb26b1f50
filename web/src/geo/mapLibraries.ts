// The map libraries are large and only the location picker needs them: they
// load, once, when a map first opens, never with the pages' first script.
export interface MapLibraries {
  L: typeof import("leaflet");
  maplibregl: typeof import("maplibre-gl");
  // A Leaflet layer drawn by MapLibre GL.
  maplibreGL: typeof import("@maplibre/maplibre-gl-leaflet").maplibreGL;
}

let loading: Promise<MapLibraries> | null = null;

export function loadMapLibraries(): Promise<MapLibraries> {
  loading ??= Promise.all([import("leaflet"), import("maplibre-gl"), import("@maplibre/maplibre-gl-leaflet")]).then(
    ([leaflet, maplibre, binding]) => {
      const b = binding as {
        maplibreGL?: MapLibraries["maplibreGL"];
        default?: { maplibreGL?: MapLibraries["maplibreGL"] };
      };
      return {
        L: (leaflet as { default?: typeof import("leaflet") }).default ?? leaflet,
        maplibregl: (maplibre as { default?: typeof import("maplibre-gl") }).default ?? maplibre,
        maplibreGL: (b.maplibreGL ?? b.default?.maplibreGL)!,
      };
    },
    (e) => {
      loading = null; // a failed load may be tried again
      throw e;
    },
  );
  return loading;
}
