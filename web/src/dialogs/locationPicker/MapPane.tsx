// The map tab: the GPS offer or state, the list of nearby districts, and the
// map inside the geofence once the boundaries are loaded.
import { Loader2, LocateFixed } from "lucide-react";
import { lazy, Suspense } from "react";
import { isolate, type Foreign } from "../../text/bidi";
import type { BoundarySet } from "../../geo/boundaries";
import { useLang } from "../../i18n/useLang";
import type { FlyRequest } from "./DistrictMap";
import type { LatLng, nearbyDistricts } from "./pickerGeometry";
import type { useGps } from "./useGps";

const DistrictMap = lazy(() => import("./DistrictMap"));

interface MapPaneProps {
  gps: ReturnType<typeof useGps>;
  radius: number;
  nearby: ReturnType<typeof nearbyDistricts>;
  onPickNearby: (id: string) => void;
  loadingSet: boolean;
  base: LatLng | null;
  shownName: string;
  selected: string;
  onSelect: (id: string) => void;
  city: Foreign | null;
  boundaries: BoundarySet | null;
  flyTo: FlyRequest | null;
}

export function MapPane({
  gps: { gps, fix, requesting, requestGps },
  radius,
  nearby,
  onPickNearby,
  loadingSet,
  base,
  shownName,
  selected,
  onSelect,
  city,
  boundaries,
  flyTo,
}: MapPaneProps) {
  const { t } = useLang();
  return (
    <div className="lp-body">
      {gps === "prompt" && !fix && (
        <div className="lp-offer">
          <span>
            {t("locationPicker.useDeviceGps")} {t("locationPicker.usingIpZone")}
          </span>
          <button type="button" className="button-ghost" onClick={requestGps} disabled={requesting}>
            <LocateFixed size={13} aria-hidden />{" "}
            {requesting ? t("locationPicker.requesting") : t("locationPicker.enableGps")}
          </button>
        </div>
      )}
      {fix && (
        <div className="lp-gps">{t("locationPicker.gpsActive", { acc: Math.round(fix.accuracy ?? radius) })}</div>
      )}
      {gps === "denied" && <div className="lp-denied">{t("locationPicker.gpsDenied")}</div>}
      <label className="lp-select">
        {t("locationPicker.selectDistrict")}
        <select value="" onChange={(e) => onPickNearby(e.target.value)} data-testid="nearby-list">
          <option value="">{t("locationPicker.panMapOrPick")}</option>
          {nearby.map((n) => (
            <option key={n.id} value={n.id}>
              {n.label}
            </option>
          ))}
        </select>
      </label>
      {loadingSet || !base ? (
        <div className="lp-wait">
          <Loader2 className="spin" size={22} aria-hidden />
          {loadingSet
            ? t("locationPicker.loadingBoundaries", { country: isolate(shownName) })
            : t("locationPicker.detectingLocation")}
        </div>
      ) : (
        <Suspense
          fallback={
            <div className="lp-wait">
              <Loader2 className="spin" size={22} aria-hidden />
            </div>
          }
        >
          <DistrictMap
            selectedId={selected}
            onChange={onSelect}
            initialCity={city}
            base={base}
            radius={radius}
            boundaries={boundaries}
            flyTo={flyTo}
          />
        </Suspense>
      )}
    </div>
  );
}
