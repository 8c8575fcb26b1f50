// Where the picker looks: the country of the network location, its district
// boundaries, and the geofence (the IP zone, the city's district or the GPS
// fix) with the districts inside it.
import { useCallback, useEffect, useMemo, useState } from "react";
import { rawText, type Foreign } from "../../text/bidi";
import { loadBoundaries, type BoundarySet } from "../../geo/boundaries";
import { countryNameIn, findCountry } from "../../geo/countries";
import { useLang } from "../../i18n/useLang";
import { cityCentre, ipZoneCentre, nearbyDistricts, setCentre, type LatLng } from "./pickerGeometry";
import { useGps } from "./useGps";

// The geofence outlives a closing of the dialog.
export interface KeptPlace {
  base: LatLng | null;
  radius: number;
}

export function usePickerCountry(countryCode: string | null, countryName: string | null) {
  const { lang } = useLang();
  const country = findCountry(countryCode) ?? findCountry(countryName);
  const code = (country?.alpha2 || countryCode || "").toUpperCase();
  const name = country?.name || countryName || "";
  // The name as the page's language writes it; the English name is kept for
  // what is stored and sent.
  const shownName = countryNameIn(lang, code, name);
  return { code, name, shownName };
}

export function usePickerPlace(kept: KeptPlace, code: string, name: string, cityName: Foreign | null) {
  // The city only places the map: matched against the boundary files, never shown from here.
  const city = rawText(cityName);
  const { lang } = useLang();
  const [boundaries, setBoundaries] = useState<BoundarySet | null>(null);
  const [loadingSet, setLoadingSet] = useState(false);
  const [base, setBaseState] = useState<LatLng | null>(kept.base ?? ipZoneCentre(code, name, city));
  const [radius, setRadiusState] = useState(kept.radius);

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

  return { gps, boundaries, loadingSet, base, radius, nearby };
}
