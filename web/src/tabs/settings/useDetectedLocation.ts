// Where the computer is, as the settings tab shows it: the country, ISP and
// city from the program and the geo lookup, the quota policy that follows,
// and the stored district.
import { useCallback, useMemo, useRef, useState } from "react";
import type { ConnectionMeta } from "../../bridge/records";
import { districtLabel } from "../../geo/boundaries";
import { revealControls, type Foreign } from "../../format";
import type { GeoLookup, QuotaPolicy, ShellServices } from "../../shell/services";
import { isKnown } from "./settingsModel";
import { KEYS, readStored, removeStored } from "../../storage/storage";

export function useDetectedLocation(services: ShellServices) {
  const [countryLine, setCountryLine] = useState("Detecting...");
  const [country, setCountry] = useState<{ code: string | null; name: string | null }>({ code: null, name: null });
  const [policy, setPolicy] = useState<QuotaPolicy | null>(null);
  const [detectedIsp, setDetectedIsp] = useState<Foreign | null>(null);
  const [detectedCity, setDetectedCity] = useState<Foreign | null>(null);
  const [districtId, setDistrictId] = useState<Foreign | null>(null);
  const [label, setLabel] = useState<Foreign>(() => readStored(KEYS.selectedDistrictLabel) ?? "");

  // The detected country code, for the policy of an ISP that arrives after it.
  const countryCode = useRef<string | null>(null);
  const servicesRef = useRef(services);
  servicesRef.current = services;

  const recognize = useCallback((isp: Foreign, as: Foreign, org: Foreign, hint: string) => {
    try {
      return servicesRef.current.recognizeIsp(isp, as, org, hint);
    } catch {
      return null;
    }
  }, []);

  const take = useMemo(
    () => ({
      // The program's answer; `s` is the services the load started with.
      meta: (meta: ConnectionMeta | null, s: ShellServices) => {
        if (!meta) return;
        if (isKnown(meta.district)) {
          setDistrictId(meta.district);
        } else {
          setDistrictId(null);
          removeStored(KEYS.selectedDistrict);
          removeStored(KEYS.selectedDistrictLabel);
        }
        if (isKnown(meta.isp)) {
          const as = readStored(KEYS.as) ?? "";
          const org = readStored(KEYS.org) ?? "";
          const code = countryCode.current ?? readStored(KEYS.countryCode) ?? "";
          const name = recognize(meta.isp, as, org, code) || meta.isp;
          setDetectedIsp(name);
          try {
            setPolicy(s.resolveQuotaPolicy(code, name, as, org));
          } catch {
            // The policy stays as it was.
          }
        }
        if (isKnown(meta.city)) setDetectedCity(meta.city);
      },
      geo: (geo: GeoLookup | null) => {
        if (!geo) return;
        const code = geo.countryCode ?? null;
        const name = (geo as { countryName?: string | null }).countryName ?? geo.country ?? null;
        countryCode.current = code;
        setCountry({ code, name });
        setCountryLine(`${revealControls(name)} (${revealControls(code)})`);
        if (geo.policy) setPolicy(geo.policy);
        const known = [geo.isp, geo.org, geo.as].filter(isKnown);
        if (known.length) {
          setDetectedIsp(recognize(geo.isp ?? "", geo.as ?? "", geo.org ?? "", code ?? "") || known[0] || "Unknown");
        }
        if (isKnown(geo.city)) setDetectedCity(geo.city);
      },
      label: (stored: Foreign, labels: Map<string, string>) => setLabel(districtLabel(stored, labels)),
    }),
    [recognize],
  );

  const values = {
    countryLine,
    country,
    policy,
    detectedIsp,
    detectedCity,
    districtId,
    setDistrictId,
    label,
    setLabel,
  };
  return { values, take };
}
