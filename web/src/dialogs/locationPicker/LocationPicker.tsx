// The dialog where the user confirms a district once: on a map held inside
// the geofence of the network location (or the computer's GPS fix), or by a
// phone check that the hosted backend reports back.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { Loader2, LocateFixed, Map as MapIcon, RefreshCw, Smartphone } from "lucide-react";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { backendClient } from "../../backend/client";
import { pageSettings } from "../../backend/settings";
import { inDesktopShell, openUrl } from "../../bridge";
import { saveLocationAndIsp, type LocationAndIsp } from "../../bridge/settings";
import { isolate } from "../../format/bidi";
import { loadBoundaries, type BoundarySet } from "../../geo/boundaries";
import { countryNameIn, findCountry, flagOf } from "../../geo/countries";
import { useLang } from "../../i18n/useLang";
import { Modal, QrCodeImage } from "../../components";
import type { FlyRequest } from "./DistrictMap";
import {
  cityCentre,
  DEFAULT_RADIUS_M,
  featureById,
  formatCountdown,
  geofenceRadius,
  ipZoneCentre,
  isForSession,
  nearbyDistricts,
  newSessionId,
  secondsUntil,
  setCentre,
  type LatLng,
} from "./pickerGeometry";
import "./locationPicker.css";

const DistrictMap = lazy(() => import("./DistrictMap"));

export type LocationMethod = "device_gps" | "ip_bounded" | "phone_gps" | string;

export interface LocationPickerProps {
  open: boolean;
  onClose: () => void;
  onVerified: (districtId: string, label: string) => void;
  currentDistrict: string | null;
  countryCode: string | null;
  countryName: string | null;
  isp: string | null;
  city: string | null;
  // The page's backend client unless a test hands in another; the phone
  // check's poll period.
  client?: SupabaseClient | null;
  pollMs?: number;
}

type GpsState = "checking" | "prompt" | "granted" | "denied" | "unsupported";

interface Fix {
  lat: number;
  lng: number;
  accuracy: number | null;
}

// The program's settings: outside the desktop the call is skipped; inside,
// a failure is the caller's to show.
async function saveToProgram(location: LocationAndIsp): Promise<void> {
  if (!inDesktopShell()) {
    console.warn("[LocationPicker] invoke('save_location_and_isp') skipped: not running in the desktop shell");
    return;
  }
  await saveLocationAndIsp(location);
}

async function writeProfile(client: SupabaseClient | null, district: string, method: string): Promise<void> {
  if (!client) return;
  const { data } = await client.auth.getSession();
  if (!data.session?.user) return;
  const { error } = await client.auth.updateUser({
    data: {
      verified_district: district,
      location_verified: true,
      location_method: method,
      location_verified_at: new Date().toISOString(),
    },
  });
  if (error) console.warn("[LocationPicker] Profile update failed:", error.message);
}

function store(pairs: Record<string, string>) {
  for (const [k, v] of Object.entries(pairs)) {
    try {
      localStorage.setItem(k, v);
    } catch {
      // storage full or refused: the program's settings still hold the district
    }
  }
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
  const { t, isArabic, lang } = useLang();
  const tx = (en: string, ar: string) => (isArabic ? ar : en);
  const client = givenClient === undefined ? backendClient() : givenClient;

  const country = findCountry(countryCode) ?? findCountry(countryName);
  const code = (country?.alpha2 || countryCode || "").toUpperCase();
  const name = country?.name || countryName || "";
  // The name as the page's language writes it; the English name is kept for
  // what is stored and sent.
  const shownName = countryNameIn(lang, code, name);
  const isEgypt = code === "EG";

  const [tab, setTab] = useState<"map" | "phone">("map");
  const [gps, setGps] = useState<GpsState>("checking");
  const [fix, setFix] = useState<Fix | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [boundaries, setBoundaries] = useState<BoundarySet | null>(null);
  const [loadingSet, setLoadingSet] = useState(false);
  const [selected, setSelected] = useState(currentDistrict ?? "");
  const [flyTo, setFlyTo] = useState<FlyRequest | null>(null);
  const [base, setBaseState] = useState<LatLng | null>(kept.base ?? ipZoneCentre(code, name, city));
  const [radius, setRadiusState] = useState(kept.radius);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [session, setSession] = useState<{ id: string; expiresAt: string } | null>(null);
  const [secondsLeft, setSecondsLeft] = useState(0);
  const [creating, setCreating] = useState(false);
  const [sessionFailed, setSessionFailed] = useState(false);
  const [phoneConfirmed, setPhoneConfirmed] = useState<string | null>(null);
  const [phoneSecs, setPhoneSecs] = useState(0);
  const confirmedRef = useRef(false);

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

  // GPS: one fix on request.
  const requestGps = useCallback(() => {
    if (!navigator.geolocation) return;
    setRequesting(true);
    navigator.geolocation.getCurrentPosition(
      (pos) => {
        const accuracy = Number.isFinite(pos.coords.accuracy) ? pos.coords.accuracy : null;
        const r = geofenceRadius(accuracy);
        setFix({ lat: pos.coords.latitude, lng: pos.coords.longitude, accuracy });
        setBase([pos.coords.latitude, pos.coords.longitude]);
        setRadius(r);
        setGps("granted");
        setRequesting(false);
        console.log(
          `[LocationPicker] GPS acquired: ${pos.coords.latitude}, ${pos.coords.longitude} ±${accuracy}m (radius ${r}m)`,
        );
      },
      (err) => {
        setGps(err.code === 1 ? "denied" : "prompt");
        setRequesting(false);
        console.warn("[LocationPicker] GPS unavailable:", err.message);
      },
      { enableHighAccuracy: true, timeout: 8000, maximumAge: 300000 },
    );
  }, [setBase, setRadius]);

  useEffect(() => {
    if (!navigator.geolocation) {
      setGps("unsupported");
      return;
    }
    let status: PermissionStatus | null = null;
    let live = true;
    const follow = (state: PermissionState) => {
      if (state === "granted") requestGps();
      else {
        setGps(state === "denied" ? "denied" : "prompt");
        setFix(null);
      }
    };
    const onChange = () => status && live && follow(status.state);
    (async () => {
      try {
        if (!navigator.permissions?.query) throw new Error("no permission interface");
        status = await navigator.permissions.query({ name: "geolocation" as PermissionName });
        if (!live) return;
        if (status.state === "granted") requestGps();
        else setGps(status.state === "denied" ? "denied" : "prompt");
        status.addEventListener("change", onChange);
      } catch {
        if (live) setGps("prompt");
      }
    })();
    return () => {
      live = false;
      status?.removeEventListener("change", onChange);
    };
  }, [requestGps]);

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

  const saveArgs = (district: string) => ({
    district,
    isp: isp && isp !== "Auto-detected ISP" ? isp : null,
    city: city && city !== "Detected City" ? city : null,
    country: code || null,
  });

  const confirmMap = async () => {
    if (!selected || unavailable) return;
    setSaving(true);
    setSaveError(null);
    try {
      const method = fix ? "device_gps" : "ip_bounded";
      // The program's save first: nothing may say "verified" when it failed.
      await saveToProgram(saveArgs(selected));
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

  // --- phone check ---
  const createSession = useCallback(async () => {
    if (!client) {
      setSessionFailed(true);
      return;
    }
    setCreating(true);
    setSessionFailed(false);
    try {
      let device = localStorage.getItem("broltSessionId");
      if (!device) {
        device = newSessionId();
        store({ broltSessionId: device });
      }
      const { data, error } = await client.functions.invoke("create-verification-session", {
        body: { device_or_session: device },
      });
      if (!error && data?.ok === true && data.session_id) {
        setSession({ id: String(data.session_id), expiresAt: String(data.expires_at ?? "") });
        setSecondsLeft(secondsUntil(data.expires_at ?? null, Date.now()));
        console.log("[LocationPicker] Session created:", data.session_id);
      } else {
        console.warn("[LocationPicker] Session creation returned error:", error ?? data);
        setSession(null);
        setSessionFailed(true);
      }
    } catch (e) {
      console.error("[LocationPicker] Failed to create verification session:", e);
      setSession(null);
      setSessionFailed(true);
    } finally {
      setCreating(false);
    }
  }, [client]);

  useEffect(() => {
    if (tab === "phone" && !session && !creating && !sessionFailed && !phoneConfirmed) void createSession();
  }, [tab, session, creating, sessionFailed, phoneConfirmed, createSession]);

  // The countdown, and a new session when it runs out.
  useEffect(() => {
    if (tab !== "phone" || !session) return;
    const tick = () => {
      const left = secondsUntil(session.expiresAt, Date.now());
      setSecondsLeft(left);
      if (left === 0 && !confirmedRef.current) void createSession();
    };
    tick();
    const id = window.setInterval(tick, 1000);
    return () => window.clearInterval(id);
  }, [tab, session, createSession]);

  useEffect(() => {
    if (tab !== "phone") {
      setPhoneSecs(0);
      return;
    }
    const id = window.setInterval(() => setPhoneSecs((s) => s + 1), 1000);
    return () => window.clearInterval(id);
  }, [tab]);

  // Checks of the session: a poll, the live channel, the broadcast channel
  // and the storage event. All end with the tab, the dialog or the session.
  useEffect(() => {
    if (tab !== "phone" || !session || !client) return;
    let stopped = false;
    const sessionId = session.id;
    const check = async () => {
      if (stopped || confirmedRef.current) return;
      const { data, error } = await client.rpc("get_verification_session_status", { p_session_id: sessionId });
      if (error || stopped || confirmedRef.current) return;
      const row = Array.isArray(data) ? data[0] : data;
      if (!row?.consumed || !row.district) return;
      confirmedRef.current = true;
      stopped = true;
      const district = String(row.district);
      const method = row.method ? String(row.method) : "phone_gps";
      try {
        await saveToProgram(saveArgs(district));
      } catch (e) {
        console.error("[LocationPicker] Confirmation error:", e);
        setSaveError(typeof e === "string" ? e : String(e));
        return;
      }
      setPhoneConfirmed(district);
      store({
        broltSelectedDistrict: district,
        broltLocationVerified: "true",
        broltLocationConfirmed: "true",
        broltLocationMethod: method,
      });
      window.dispatchEvent(new Event("broltDistrictChanged"));
      window.dispatchEvent(new CustomEvent("broltLocationVerified", { detail: { district, method } }));
      await writeProfile(client, district, method).catch(() => {});
      const f = featureById(boundaries, district);
      const districtLabel = f?.properties.label || f?.properties.name || district;
      window.setTimeout(() => {
        onVerified(district, districtLabel);
        onClose();
      }, 2000);
    };
    const poll = window.setInterval(() => void check(), pollMs);
    let channel: RealtimeChannel | null = null;
    try {
      channel = client
        .channel(`loc_sync:${sessionId}`, { config: { broadcast: { self: false } } })
        .on("broadcast", { event: "LOCATION_VERIFIED" }, () => void check())
        .subscribe();
    } catch (e) {
      console.warn("[LocationPicker] Live channel unavailable:", e);
    }
    let local: BroadcastChannel | null = null;
    if (typeof BroadcastChannel !== "undefined") {
      local = new BroadcastChannel("brolt_location_sync");
      local.onmessage = (e: MessageEvent) => {
        const m = e.data as { type?: string; sessionId?: unknown } | null;
        if (m?.type === "LOCATION_VERIFIED" && isForSession(sessionId, m.sessionId)) void check();
      };
    }
    const onStorage = (e: StorageEvent) => {
      if (e.key !== "brolt_gps_sync_event" || !e.newValue) return;
      try {
        const m = JSON.parse(e.newValue) as { districtId?: unknown; sessionId?: unknown };
        if (m?.districtId && isForSession(sessionId, m.sessionId)) void check();
      } catch {
        // not ours
      }
    };
    window.addEventListener("storage", onStorage);
    return () => {
      stopped = true;
      window.clearInterval(poll);
      if (channel) void client.removeChannel(channel);
      local?.close();
      window.removeEventListener("storage", onStorage);
    };
  }, [tab, session, client, pollMs]); // eslint-disable-line react-hooks/exhaustive-deps

  const verifyUrl = session
    ? `${pageSettings().makerSiteUrl.replace(/\/+$/, "")}/verify-gps?session=${encodeURIComponent(session.id)}`
    : "";

  const chooseNearby = (id: string) => {
    const hit = nearby.find((n) => n.id === id);
    if (!hit) return;
    setSelected(hit.id);
    setFlyTo({ id: hit.id, nonce: Date.now() });
  };

  const title = (
    <span className="lp-title">
      {t("locationPicker.title")}
      <small>
        {flagOf(code)}{" "}
        {isEgypt
          ? t("locationPicker.egyptDistricts")
          : t("locationPicker.regionalSubregions", { country: isolate(shownName) })}
      </small>
    </span>
  );

  return (
    <Modal title={title} onClose={onClose} testId="location-picker" className="lp-modal">
      <div className="lp-tabs" role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === "map"}
          className={tab === "map" ? "lp-tab-on" : ""}
          onClick={() => setTab("map")}
        >
          <MapIcon size={14} aria-hidden /> {t("locationPicker.tabInteractiveMap")}
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === "phone"}
          className={tab === "phone" ? "lp-tab-on" : ""}
          onClick={() => setTab("phone")}
        >
          <Smartphone size={14} aria-hidden /> {t("locationPicker.tabPhoneGps")}
        </button>
      </div>

      {tab === "map" ? (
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
            <select value="" onChange={(e) => chooseNearby(e.target.value)} data-testid="nearby-list">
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
                onChange={(id) => setSelected(id)}
                initialCity={city}
                base={base}
                radius={radius}
                boundaries={boundaries}
                flyTo={flyTo}
              />
            </Suspense>
          )}
        </div>
      ) : (
        <div className="lp-body lp-phone">
          {phoneConfirmed ? (
            <div className="lp-confirmed" data-testid="phone-confirmed">
              <strong>{t("locationPicker.locationConfirmed")}</strong>
              <span>{featureById(boundaries, phoneConfirmed)?.properties.label ?? phoneConfirmed}</span>
            </div>
          ) : creating && !session ? (
            <div className="lp-wait">
              <Loader2 className="spin" size={22} aria-hidden /> {t("locationPicker.generatingQr")}
            </div>
          ) : session ? (
            <div className="lp-session">
              <QrCodeImage text={verifyUrl} size={180} alt="Scan GPS verification QR" testId="phone-qr" />
              <div className="lp-session-text">
                <strong>{t("locationPicker.scanWithPhone")}</strong>
                <p>{t("locationPicker.phoneGpsDesc")}</p>
                <span data-testid="phone-countdown">
                  {t("locationPicker.expiresIn", { time: formatCountdown(secondsLeft) })}
                </span>
                <button type="button" className="button-ghost" onClick={() => void createSession()}>
                  <RefreshCw size={13} aria-hidden /> {t("locationPicker.refreshQr")}
                </button>
                <span className="lp-listening">{t("locationPicker.listeningSignal")}</span>
                {phoneSecs >= 90 && (
                  <span>
                    {t("locationPicker.troubleScanning")}{" "}
                    <a
                      href={verifyUrl}
                      onClick={(e) => {
                        // Through the system browser: a remote page must never get this window.
                        e.preventDefault();
                        openUrl(verifyUrl).catch(() => window.open(verifyUrl, "_blank", "noopener,noreferrer"));
                      }}
                    >
                      {t("locationPicker.openLinkDirectly")}
                    </a>
                  </span>
                )}
              </div>
            </div>
          ) : (
            <div className="lp-wait" data-testid="phone-failed">
              {t("locationPicker.sessionFailed")}
              <button type="button" className="button-ghost" onClick={() => void createSession()}>
                {t("locationPicker.retry")}
              </button>
            </div>
          )}
        </div>
      )}

      {saveError && (
        <p className="lp-error" role="alert" data-testid="save-error">
          {tx("The program could not save the district: ", "تعذر على البرنامج حفظ الحي: ")}
          <bdi>{saveError}</bdi>
        </p>
      )}
      <footer className="lp-foot">
        <span data-testid="lp-zone">
          {t("locationPicker.ipZoneLabel")} {city ? <bdi>{city}</bdi> : t("locationPicker.detectedArea")}
          {isArabic ? "، " : ", "}
          {shownName}
        </span>
        {tab === "map" && unavailable && (
          <span className="lp-unavailable">{t("locationPicker.districtUnavailable")}</span>
        )}
        <div className="lp-foot-actions">
          <button type="button" className="button-ghost" onClick={onClose}>
            {t("common.cancel")}
          </button>
          {tab === "map" && (
            <button
              type="button"
              className="button-primary"
              onClick={confirmMap}
              disabled={saving || !selected || unavailable}
              title={unavailable ? t("locationPicker.districtUnavailable") : undefined}
              data-testid="confirm-location"
            >
              {saving ? t("common.saving") : t("locationPicker.confirmLocation")}
            </button>
          )}
        </div>
      </footer>
      <span hidden data-testid="picked-district">
        {selected}
        {label ? ` ${label}` : ""}
      </span>
    </Modal>
  );
}
