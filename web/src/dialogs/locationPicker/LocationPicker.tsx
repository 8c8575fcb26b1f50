// The dialog where the user confirms a district once: on a map held inside
// the geofence of the network location (or the computer's GPS fix), or by a
// phone check that the hosted backend reports back.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { backendClient } from "../../backend/client";
import { loadBoundaries, type BoundarySet } from "../../geo/boundaries";
import { countryNameIn, findCountry } from "../../geo/countries";
import { useLang } from "../../i18n/useLang";
import { Modal } from "../../components";
import type { LocationPickerRequest } from "../../shell/locationPickerRequest";
import type { FlyRequest } from "./DistrictMap";
import { MapPane } from "./MapPane";
import { PhonePane } from "./PhonePane";
import { PickerFooter, PickerTabs, PickerTitle, type PickerTab } from "./PickerParts";
import { saveArgs, saveToProgram, store, writeProfile } from "./pickerSave";
import {
  cityCentre,
  DEFAULT_RADIUS_M,
  featureById,
  ipZoneCentre,
  nearbyDistricts,
  setCentre,
  type LatLng,
} from "./pickerGeometry";
import { useGps } from "./useGps";
import { usePhoneCheck } from "./usePhoneCheck";
import "./locationPicker.css";

export type { LocationMethod } from "./pickerSave";

export interface LocationPickerProps extends LocationPickerRequest {
  // The phone check's poll period.
  pollMs?: number;
}

interface KeptPlace {
  base: LatLng | null;
  radius: number;
}

export function LocationPicker(props: LocationPickerProps) {
  // The geofence outlives a closing of the dialog; everything else starts afresh.
  const kept = useRef<KeptPlace>({ base: null, radius: DEFAULT_RADIUS_M });
  if (!props.open) return null;
  return <PickerDialog {...props} kept={kept.current} />;
}

function labelIn(boundaries: BoundarySet | null, district: string): string {
  const f = featureById(boundaries, district);
  return f?.properties.label || f?.properties.name || district;
}

function PickerDialog({
  kept,
  onClose,
  onVerified,
  currentDistrict,
  countryCode,
  countryName,
  isp,
  city,
  client: givenClient,
  pollMs = 2000,
}: LocationPickerProps & { kept: KeptPlace }) {
  const { isArabic, lang } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  const client = givenClient === undefined ? backendClient() : givenClient;

  const country = findCountry(countryCode) ?? findCountry(countryName);
  const code = (country?.alpha2 || countryCode || "").toUpperCase();
  const name = country?.name || countryName || "";
  // The name as the page's language writes it; the English name is kept for
  // what is stored and sent.
  const shownName = countryNameIn(lang, code, name);

  const [tab, setTab] = useState<PickerTab>("map");
  const [boundaries, setBoundaries] = useState<BoundarySet | null>(null);
  const [loadingSet, setLoadingSet] = useState(false);
  const [selected, setSelected] = useState(currentDistrict ?? "");
  const [flyTo, setFlyTo] = useState<FlyRequest | null>(null);
  const [base, setBaseState] = useState<LatLng | null>(kept.base ?? ipZoneCentre(code, name, city));
  const [radius, setRadiusState] = useState(kept.radius);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  const setBase = useCallback(
    (b: LatLng) => {
      kept.base = b;
      setBaseState(b);
    },
    [kept],
  );
  const setRadius = useCallback(
    (r: number) => {
      kept.radius = r;
      setRadiusState(r);
    },
    [kept],
  );

  const gps = useGps(setBase, setRadius);
  const { fix } = gps;

  // Boundaries of the country; without a fix the base follows the city's district.
  useEffect(() => {
    if (!code) return;
    let live = true;
    setLoadingSet(true);
    loadBoundaries(code, "ADM2").then((set) => {
      if (!live) return;
      setBoundaries(set);
      setLoadingSet(false);
      if (!fix) {
        const c = city ? cityCentre(set, city) : null;
        if (c) setBase(c);
        else
          // A country outside the IP-zone table would otherwise wait for ever.
          setBaseState((prev) => {
            if (prev) return prev;
            kept.base = setCentre(set);
            return kept.base;
          });
      }
    });
    return () => {
      live = false;
    };
  }, [code]); // eslint-disable-line react-hooks/exhaustive-deps

  const nearby = useMemo(
    () => (base ? nearbyDistricts(boundaries, base, radius, lang) : []),
    [boundaries, base, radius, lang],
  );
  const selectedFeature = featureById(boundaries, selected);
  const label = selected ? selectedFeature?.properties.label || selectedFeature?.properties.name || selected : "";
  const unavailable = !!selectedFeature?.properties.isCountryFallback;

  const argsFor = (district: string) => saveArgs(district, isp, city, code);

  const confirmMap = async () => {
    if (!selected || unavailable) return;
    setSaving(true);
    setSaveError(null);
    try {
      const method = fix ? "device_gps" : "ip_bounded";
      // The program's save first: nothing may say "verified" when it failed.
      await saveToProgram(argsFor(selected));
      await writeProfile(client, selected, method);
      store({
        broltSelectedDistrict: selected,
        ...(label ? { broltSelectedDistrictLabel: label } : {}),
        broltLocationVerified: "true",
        broltLocationMethod: method,
      });
      window.dispatchEvent(new Event("broltDistrictChanged"));
      onVerified(selected, label);
      onClose();
    } catch (e) {
      console.error("[LocationPicker] Confirmation error:", e);
      setSaveError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };

  const phone = usePhoneCheck(tab === "phone", client, pollMs, {
    saveArgs: argsFor,
    failed: setSaveError,
    labelOf: (district) => labelIn(boundaries, district),
    done: (district, districtLabel) => {
      onVerified(district, districtLabel);
      onClose();
    },
  });

  const chooseNearby = (id: string) => {
    const hit = nearby.find((n) => n.id === id);
    if (!hit) return;
    setSelected(hit.id);
    setFlyTo({ id: hit.id, nonce: Date.now() });
  };

  return (
    <Modal
      title={<PickerTitle code={code} shownName={shownName} />}
      onClose={onClose}
      testId="location-picker"
      className="lp-modal"
    >
      <PickerTabs tab={tab} setTab={setTab} />

      {tab === "map" ? (
        <MapPane
          gps={gps}
          radius={radius}
          nearby={nearby}
          onPickNearby={chooseNearby}
          loadingSet={loadingSet}
          base={base}
          shownName={shownName}
          selected={selected}
          onSelect={(id) => setSelected(id)}
          city={city}
          boundaries={boundaries}
          flyTo={flyTo}
        />
      ) : (
        <PhonePane
          phone={phone}
          confirmedLabel={
            phone.phoneConfirmed ? (featureById(boundaries, phone.phoneConfirmed)?.properties.label ?? null) : null
          }
        />
      )}

      {saveError && (
        <p className="lp-error" role="alert" data-testid="save-error">
          {tx("The program could not save the district: ", "تعذر على البرنامج حفظ الحي: ")}
          <bdi>{saveError}</bdi>
        </p>
      )}
      <PickerFooter
        tab={tab}
        city={city}
        shownName={shownName}
        unavailable={unavailable}
        saving={saving}
        selected={selected}
        onClose={onClose}
        confirmMap={() => void confirmMap()}
      />
      <span hidden data-testid="picked-district">
        {selected}
        {label ? ` ${label}` : ""}
      </span>
    </Modal>
  );
}
