// The picker's map: a fixed pin over a map that can move only inside the
// geofence, naming the district under the pin. Leaflet carries the view; the
// dark vector style draws through MapLibre GL where WebGL exists, else the
// satellite imagery tiles are the base layer.
import type * as Leaflet from "leaflet";
import "leaflet/dist/leaflet.css";
import "maplibre-gl/dist/maplibre-gl.css";
import { Layers, MapPin } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { BoundarySet } from "../../geo/boundaries";
import { featureCentroid } from "../../geo/geometry";
import { loadMapLibraries } from "../../geo/mapLibraries";
import { useLang } from "../../i18n/useLang";
import { darkMatterStyle, fallbackStyleUrl, satelliteTileUrl } from "./darkStyle";
import { clampToCircle, featureById, pickDistrict, type LatLng } from "./pickerGeometry";

export interface FlyRequest {
  id: string;
  nonce: number; // a new request for the same district flies again
}

export interface DistrictMapProps {
  selectedId: string;
  onChange: (id: string, label: string) => void;
  initialCity: string | null;
  base: LatLng;
  radius: number;
  boundaries: BoundarySet | null;
  flyTo: FlyRequest | null;
}

function webglAvailable(): boolean {
  try {
    const canvas = document.createElement("canvas");
    return !!(canvas.getContext("webgl2") || canvas.getContext("webgl"));
  } catch {
    return false;
  }
}

interface MapState {
  L: typeof Leaflet;
  map: Leaflet.Map;
  circle: Leaflet.Circle;
  dark: Leaflet.Layer | null;
  satellite: Leaflet.TileLayer;
  flying: boolean;
}

export default function DistrictMap({
  selectedId,
  onChange,
  initialCity,
  base,
  radius,
  boundaries,
  flyTo,
}: DistrictMapProps) {
  const { t, isArabic } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  const host = useRef<HTMLDivElement>(null);
  const state = useRef<MapState | null>(null);
  const [label, setLabel] = useState("");
  const [satellite, setSatellite] = useState(false);
  const [vector, setVector] = useState(true);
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

  // data-tiles names the base layer once its tiles are drawn, for whoever
  // waits on a finished map (the browser flows' screenshots).
  const markWhenDrawn = (which: "dark" | "satellite", dark: Leaflet.Layer | null, satellite: Leaflet.TileLayer) => {
    host.current?.removeAttribute("data-tiles");
    const drawn = () => host.current?.setAttribute("data-tiles", which);
    if (which === "satellite") satellite.once("load", drawn);
    else
      (dark as unknown as { getMaplibreMap(): { once(e: string, f: () => void): void } })
        .getMaplibreMap()
        .once("idle", drawn);
  };

  // (Re)made whenever the geofence changes.
  useEffect(() => {
    let cancelled = false;
    const timers: number[] = [];
    const element = host.current;
    void (async () => {
      const { L, maplibreGL } = await loadMapLibraries();
      if (cancelled || !host.current) return;
      const map = L.map(host.current, { center: base, zoom: 12, zoomControl: true, attributionControl: true });
      map.attributionControl.setPrefix(false);
      map.attributionControl.addAttribution(
        '<a href="https://openmaptiles.org/" target="_blank" rel="noreferrer">OpenMapTiles</a> © OpenStreetMap contributors',
      );
      const satelliteLayer = L.tileLayer(satelliteTileUrl(), { maxZoom: 19, attribution: "Esri World Imagery" });
      let dark: Leaflet.Layer | null = null;
      if (webglAvailable()) {
        const style = await darkMatterStyle().catch((e) => {
          console.warn("[DistrictMap]", e);
          return fallbackStyleUrl();
        });
        if (cancelled) {
          map.remove();
          return;
        }
        try {
          dark = maplibreGL({ style } as never);
        } catch (e) {
          console.warn("[DistrictMap] The vector map cannot draw here; using imagery tiles:", e);
        }
      }
      (dark ?? satelliteLayer).addTo(map);
      markWhenDrawn(dark ? "dark" : "satellite", dark, satelliteLayer);
      setVector(!!dark);
      setSatellite(!dark);

      const circle = L.circle(base, {
        radius,
        color: "#7C3AED",
        fillColor: "#7C3AED",
        fillOpacity: 0.12,
        weight: 1.5,
        dashArray: "5 5",
      }).addTo(map);
      map.fitBounds(circle.getBounds(), { padding: [16, 16], maxZoom: 14, animate: false });
      const s: MapState = { L, map, circle, dark, satellite: satelliteLayer, flying: false };
      state.current = s;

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
        const c = map.getCenter();
        host.current?.setAttribute("data-center", `${c.lat.toFixed(6)},${c.lng.toFixed(6)}`);
        pickAtCentre();
      });
      map.on("dragstart", () => (s.flying = false));
      map.on("moveend", () => {
        if (s.flying) {
          s.flying = false;
        }
      });
      for (const ms of [100, 300]) timers.push(window.setTimeout(() => map.invalidateSize(), ms));
      const c = map.getCenter();
      host.current.setAttribute("data-center", `${c.lat.toFixed(6)},${c.lng.toFixed(6)}`);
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

  // A new boundary set: the district under the pin again.
  useEffect(() => {
    pickAtCentre();
  }, [boundaries]);

  // Without a selection the whole geofence comes back into view.
  useEffect(() => {
    const s = state.current;
    if (s && !selectedId) s.map.fitBounds(s.circle.getBounds(), { padding: [16, 16], maxZoom: 14, animate: false });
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

  const toggleLayer = () => {
    const s = state.current;
    if (!s || !s.dark) return;
    if (satellite) {
      s.map.removeLayer(s.satellite);
      s.dark.addTo(s.map);
      markWhenDrawn("dark", s.dark, s.satellite);
    } else {
      s.map.removeLayer(s.dark);
      s.satellite.addTo(s.map);
      markWhenDrawn("satellite", s.dark, s.satellite);
    }
    setSatellite(!satellite);
  };

  return (
    <div className="lp-map-wrap">
      <div
        ref={host}
        className="lp-map"
        data-testid="district-map"
        data-layer={satellite ? "satellite" : "dark"}
        dir="ltr"
      />
      <div className="lp-map-top">
        <span className="lp-chip">
          {tx("IP Zone: ", "منطقة IP: ")}
          {initialCity || tx("Detected Area", "المنطقة المكتشفة")}
        </span>
        <span className="lp-chip">
          ±{Math.round(radius / 1000)}
          {tx("km radius", " كم")}
        </span>
        <span className="lp-chip lp-chip-live">{tx("Interactive", "تفاعلية")}</span>
      </div>
      <MapPin className="lp-pin" size={30} aria-hidden />
      <div className="lp-map-bottom">
        <span className="lp-picked" data-testid="map-label">
          {label || tx("Drag map to align pin with your neighborhood", "اسحب الخريطة لتضع الدبوس على حيّك")}
        </span>
        {vector && (
          <button type="button" className="button-ghost lp-layer" onClick={toggleLayer} data-testid="map-layer">
            <Layers size={13} aria-hidden /> {satellite ? tx("Dark Map", "خريطة داكنة") : t("locationPicker.satellite")}
          </button>
        )}
      </div>
    </div>
  );
}
