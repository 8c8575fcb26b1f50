// The district chosen on the map or from the nearby list, and its
// confirmation: the program's save, the profile, the page's storage.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useState } from "react";
import type { LocationAndIsp } from "../../bridge/settings";
import type { FlyRequest } from "./DistrictMap";
import { saveToProgram, store, writeProfile } from "./pickerSave";
import type { nearbyDistricts } from "./pickerGeometry";

export function useDistrictChoice(
  currentDistrict: string | null | undefined,
  nearby: ReturnType<typeof nearbyDistricts>,
) {
  // Until the user picks, the stored district, also when it is read after
  // the dialog opened.
  const [picked, setSelected] = useState<string | null>(null);
  const selected = picked ?? currentDistrict ?? "";
  const [flyTo, setFlyTo] = useState<FlyRequest | null>(null);
  const chooseNearby = (id: string) => {
    const hit = nearby.find((n) => n.id === id);
    if (!hit) return;
    setSelected(hit.id);
    setFlyTo({ id: hit.id, nonce: Date.now() });
  };
  return { selected, setSelected, flyTo, chooseNearby };
}

interface MapConfirmation {
  selected: string;
  label: string;
  unavailable: boolean;
  byGps: boolean;
  saveArgs: (district: string) => LocationAndIsp;
  client: SupabaseClient | null;
  onVerified: (district: string, label: string) => void;
  onClose: () => void;
}

export function useMapConfirm({
  selected,
  label,
  unavailable,
  byGps,
  saveArgs,
  client,
  onVerified,
  onClose,
}: MapConfirmation) {
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  const confirmMap = async () => {
    if (!selected || unavailable) return;
    setSaving(true);
    setSaveError(null);
    try {
      const method = byGps ? "device_gps" : "ip_bounded";
      // The program's save first: nothing may say "verified" when it failed.
      await saveToProgram(saveArgs(selected));
      await writeProfile(client, selected, method);
      store({
        selectedDistrict: selected,
        ...(label ? { selectedDistrictLabel: label } : {}),
        locationVerified: "true",
        locationMethod: method,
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

  return { saving, saveError, setSaveError, confirmMap };
}
