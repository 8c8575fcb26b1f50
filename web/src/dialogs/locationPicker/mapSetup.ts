// The map's Leaflet steps: the map, its base layers, the geofence circle, and
// the handlers that hold the view inside it.
import type * as Leaflet from "leaflet";
import type { RefObject } from "react";
import type { MapLibraries } from "../../geo/mapLibraries";
import { darkMatterStyle, fallbackStyleUrl, satelliteTileUrl } from "./darkStyle";
import { clampToCircle, type LatLng } from "./pickerGeometry";

export interface MapState {
  L: typeof Leaflet;
  map: Leaflet.Map;
  circle: Leaflet.Circle;
  dark: Leaflet.Layer | null;
  satellite: Leaflet.TileLayer;
  flying: boolean;
}

export function webglAvailable(): boolean {
  try {
    const canvas = document.createElement("canvas");
    return !!(canvas.getContext("webgl2") || canvas.getContext("webgl"));
  } catch {
    return false;
  }
}

// data-tiles names the base layer once its tiles are drawn, for whoever
// waits on a finished map (the browser flows' screenshots).
export function markWhenDrawn(
  host: RefObject<HTMLDivElement>,
  which: "dark" | "satellite",
  dark: Leaflet.Layer | null,
  satellite: Leaflet.TileLayer,
) {
  host.current?.removeAttribute("data-tiles");
  const drawn = () => host.current?.setAttribute("data-tiles", which);
  if (which === "satellite") satellite.once("load", drawn);
  else
    (dark as unknown as { getMaplibreMap(): { once(e: string, f: () => void): void } })
      .getMaplibreMap()
      .once("idle", drawn);
}

export function openMap(L: typeof Leaflet, element: HTMLElement, base: LatLng): Leaflet.Map {
  const map = L.map(element, { center: base, zoom: 12, zoomControl: true, attributionControl: true });
  map.attributionControl.setPrefix(false);
  map.attributionControl.addAttribution(
    '<a href="https://openmaptiles.org/" target="_blank" rel="noreferrer">OpenMapTiles</a> © OpenStreetMap contributors',
  );
  return map;
}

export function satelliteLayer(L: typeof Leaflet): Leaflet.TileLayer {
  return L.tileLayer(satelliteTileUrl(), { maxZoom: 19, attribution: "Esri World Imagery" });
}

export function vectorStyle() {
  return darkMatterStyle().catch((e) => {
    console.warn("[DistrictMap]", e);
    return fallbackStyleUrl();
  });
}

// The dark vector layer, or null where MapLibre GL cannot draw.
export function vectorLayer(
  maplibreGL: MapLibraries["maplibreGL"],
  style: Awaited<ReturnType<typeof vectorStyle>>,
): Leaflet.Layer | null {
  try {
    return maplibreGL({ style } as never);
  } catch (e) {
    console.warn("[DistrictMap] The vector map cannot draw here; using imagery tiles:", e);
    return null;
  }
}

export function fitGeofence(map: Leaflet.Map, circle: Leaflet.Circle) {
  map.fitBounds(circle.getBounds(), { padding: [16, 16], maxZoom: 14, animate: false });
}

export function drawGeofence(L: typeof Leaflet, map: Leaflet.Map, base: LatLng, radius: number): Leaflet.Circle {
  const circle = L.circle(base, {
    radius,
    color: "#7C3AED",
    fillColor: "#7C3AED",
    fillOpacity: 0.12,
    weight: 1.5,
    dashArray: "5 5",
  }).addTo(map);
  fitGeofence(map, circle);
  return circle;
}

export function markCentre(host: HTMLElement | null, map: Leaflet.Map) {
  const c = map.getCenter();
  host?.setAttribute("data-center", `${c.lat.toFixed(6)},${c.lng.toFixed(6)}`);
}

// Every move is pulled back inside the geofence, then reported.
export function holdInGeofence(
  map: Leaflet.Map,
  base: LatLng,
  radius: number,
  host: RefObject<HTMLDivElement>,
  moved: () => void,
) {
  let clamping = false;
  map.on("move", () => {
    if (!clamping) {
      const c = map.getCenter();
      const back = clampToCircle(base, [c.lat, c.lng], radius);
      if (back) {
        clamping = true;
        map.setView(back, map.getZoom(), { animate: false });
        clamping = false;
      }
    }
    markCentre(host.current, map);
    moved();
  });
}

// A flight to a chosen district ends when it lands or the user drags.
export function endFlights(s: MapState) {
  s.map.on("dragstart", () => (s.flying = false));
  s.map.on("moveend", () => {
    if (s.flying) {
      s.flying = false;
    }
  });
}
