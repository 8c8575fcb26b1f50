// The computer's GPS for the map: the permission as it stands and changes,
// and one fix on request, which moves the geofence to it.
import { useCallback, useEffect, useState } from "react";
import { geofenceRadius, type LatLng } from "./pickerGeometry";

export type GpsState = "checking" | "prompt" | "granted" | "denied" | "unsupported";

export interface Fix {
  lat: number;
  lng: number;
  accuracy: number | null;
}

export function useGps(setBase: (b: LatLng) => void, setRadius: (r: number) => void) {
  const [gps, setGps] = useState<GpsState>("checking");
  const [fix, setFix] = useState<Fix | null>(null);
  const [requesting, setRequesting] = useState(false);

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
        // Where the computer is stays out of the log.
        console.log(`[LocationPicker] GPS acquired: ±${accuracy}m (radius ${r}m)`);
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

  return { gps, fix, requesting, requestGps };
}
