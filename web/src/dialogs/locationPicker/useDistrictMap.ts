// The map's state: the Leaflet map made for each geofence, the base layer
// shown, and the district under the pin as the map moves or flies.
import type * as Leaflet from "leaflet";
import { useCallback, useEffect, useRef, useState, type MutableRefObject, type RefObject } from "react";
import type { BoundarySet } from "../../geo/boundaries";
import type { Foreign } from "../../text/bidi";
import { featureCentroid } from "../../geo/geometry";
import { loadMapLibraries } from "../../geo/mapLibraries";
import {
  drawGeofence,
  endFlights,
  fitGeofence,
  holdInGeofence,
  markCentre,
  markWhenDrawn,
  openMap,
  satelliteLayer,
  vectorLayer,
  vectorStyle,
  webglAvailable,
  type MapState,
} from "./mapSetup";
import { featureById, pickDistrict, type LatLng } from "./pickerGeometry";

export interface FlyRequest {
  id: string;
  nonce: number; // a new request for the same district flies again
}

export interface DistrictMapProps {
  selectedId: string;
  onChange: (id: string, label: string) => void;
  initialCity: Foreign | null;
  base: LatLng;
  radius: number;
  boundaries: BoundarySet | null;
  flyTo: FlyRequest | null;
}

type MapRef = MutableRefObject<MapState | null>;

// The map is (re)made whenever the geofence changes.
function useLeafletMap(
  host: RefObject<HTMLDivElement>,
  state: MapRef,
  base: LatLng,
  radius: number,
  shown: (vector: boolean) => void,
  pickAtCentre: () => void,
) {
  useEffect(() => {
    let cancelled = false;
    const timers: number[] = [];
    const element = host.current;
    void (async () => {
      const { L, maplibreGL } = await loadMapLibraries();
      if (cancelled || !host.current) return;
      const map = openMap(L, host.current, base);
      const satellite = satelliteLayer(L);
      let dark: Leaflet.Layer | null = null;
      if (webglAvailable()) {
        const style = await vectorStyle();
        if (cancelled) {
          map.remove();
          return;
        }
        dark = vectorLayer(maplibreGL, style);
      }
      (dark ?? satellite).addTo(map);
      markWhenDrawn(host, dark ? "dark" : "satellite", dark, satellite);
      shown(!!dark);

      const circle = drawGeofence(L, map, base, radius);
      const s: MapState = { L, map, circle, dark, satellite, flying: false };
      state.current = s;
      holdInGeofence(map, base, radius, host, pickAtCentre);
      endFlights(s);
      for (const ms of [100, 300]) timers.push(window.setTimeout(() => map.invalidateSize(), ms));
      markCentre(host.current, map);
      host.current.setAttribute("data-base", `${base[0].toFixed(6)},${base[1].toFixed(6)}`);
      host.current.setAttribute("data-ready", dark ? "vector" : "raster");
      pickAtCentre();
    })().catch((e) => console.error("[DistrictMap] The map could not start:", e));
    return () => {
      cancelled = true;
      timers.forEach((id) => window.clearTimeout(id));
      state.current?.map.remove();
      state.current = null;
      element?.removeAttribute("data-ready");
    };
  }, [base[0], base[1], radius]); // eslint-disable-line react-hooks/exhaustive-deps
}

// The base layer: the dark vector map where it draws, the imagery on request.
function useBaseLayer(host: RefObject<HTMLDivElement>, state: MapRef) {
  const [satellite, setSatellite] = useState(false);
  const [vector, setVector] = useState(true);
  const shown = useCallback((vectorDrawn: boolean) => {
    setVector(vectorDrawn);
    setSatellite(!vectorDrawn);
  }, []);
  const toggleLayer = () => {
    const s = state.current;
    if (!s || !s.dark) return;
    if (satellite) {
      s.map.removeLayer(s.satellite);
      s.dark.addTo(s.map);
      markWhenDrawn(host, "dark", s.dark, s.satellite);
    } else {
      s.map.removeLayer(s.dark);
      s.satellite.addTo(s.map);
      markWhenDrawn(host, "satellite", s.dark, s.satellite);
    }
    setSatellite(!satellite);
  };
  return { satellite, vector, shown, toggleLayer };
}

export function useDistrictMap(
  host: RefObject<HTMLDivElement>,
  { selectedId, onChange, base, radius, boundaries, flyTo }: DistrictMapProps,
) {
  const state = useRef<MapState | null>(null);
  const [label, setLabel] = useState("");
  const { satellite, vector, shown, toggleLayer } = useBaseLayer(host, state);
  // The latest inputs, for the map's own event handlers.
  const live = useRef({ boundaries, onChange });
  live.current = { boundaries, onChange };

  const pickAtCentre = () => {
    const s = state.current;
    if (!s || s.flying) return;
    const c = s.map.getCenter();
    const hit = pickDistrict(live.current.boundaries, [c.lat, c.lng]);
    if (!hit) return;
    setLabel(hit.label);
    live.current.onChange(hit.id, hit.label);
  };

  useLeafletMap(host, state, base, radius, shown, pickAtCentre);

  // A new boundary set: the district under the pin again.
  useEffect(() => {
    pickAtCentre();
  }, [boundaries]);

  // Without a selection the whole geofence comes back into view.
  useEffect(() => {
    const s = state.current;
    if (s && !selectedId) fitGeofence(s.map, s.circle);
  }, [selectedId]);

  useEffect(() => {
    const s = state.current;
    if (!s || !flyTo) return;
    const f = featureById(boundaries, flyTo.id);
    const centre = f && featureCentroid(f);
    if (!f || !centre) return;
    setLabel(f.properties.label || f.properties.name || f.properties.id);
    s.flying = true;
    s.map.flyTo(centre, Math.max(s.map.getZoom(), 13), { duration: 0.8 });
  }, [flyTo]); // eslint-disable-line react-hooks/exhaustive-deps

  return { label, satellite, vector, toggleLayer };
}
