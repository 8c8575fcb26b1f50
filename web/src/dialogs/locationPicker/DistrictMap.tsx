// The picker's map: a fixed pin over a map that can move only inside the
// geofence, naming the district under the pin. Leaflet carries the view; the
// dark vector style draws through MapLibre GL where WebGL exists, else the
// satellite imagery tiles are the base layer.
import "leaflet/dist/leaflet.css";
import "maplibre-gl/dist/maplibre-gl.css";
import { Layers, MapPin } from "lucide-react";
import { useRef } from "react";
import { ForeignName } from "../../components";
import type { Foreign } from "../../text/bidi";
import { useLang } from "../../i18n/useLang";
import { useDistrictMap, type DistrictMapProps } from "./useDistrictMap";

export type { DistrictMapProps, FlyRequest } from "./useDistrictMap";

function MapChips({ initialCity, radius }: { initialCity: Foreign | null; radius: number }) {
  const { isArabic } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  return (
    <div className="lp-map-top">
      <span className="lp-chip">
        {tx("IP Zone: ", "منطقة IP: ")}
        <ForeignName text={initialCity} fallback={tx("Detected Area", "المنطقة المكتشفة")} />
      </span>
      <span className="lp-chip">
        ±{Math.round(radius / 1000)}
        {tx("km radius", " كم")}
      </span>
      <span className="lp-chip lp-chip-live">{tx("Interactive", "تفاعلية")}</span>
    </div>
  );
}

interface MapFooterProps {
  label: string;
  vector: boolean;
  satellite: boolean;
  toggleLayer: () => void;
}

function MapFooter({ label, vector, satellite, toggleLayer }: MapFooterProps) {
  const { t, isArabic } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  return (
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
  );
}

export default function DistrictMap(props: DistrictMapProps) {
  const host = useRef<HTMLDivElement>(null);
  const { label, satellite, vector, toggleLayer } = useDistrictMap(host, props);
  return (
    <div className="lp-map-wrap">
      <div
        ref={host}
        className="lp-map"
        data-testid="district-map"
        data-layer={satellite ? "satellite" : "dark"}
        dir="ltr"
      />
      <MapChips initialCity={props.initialCity} radius={props.radius} />
      <MapPin className="lp-pin" size={30} aria-hidden />
      <MapFooter label={label} vector={vector} satellite={satellite} toggleLayer={toggleLayer} />
    </div>
  );
}
