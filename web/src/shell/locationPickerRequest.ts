// The location picker is hosted by the dashboard, not by the tab that asks
// for it: the asking tab publishes what the picker is to show, the host
// renders it. One asker at a time; a new asker starts the picker afresh.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useEffect, useState, useSyncExternalStore } from "react";
import type { Foreign } from "../text/bidi";

export interface LocationPickerRequest {
  open: boolean;
  onClose: () => void;
  onVerified: (districtId: string, label: string) => void;
  currentDistrict: Foreign | null;
  countryCode: string | null;
  countryName: string | null;
  isp: Foreign | null;
  city: Foreign | null;
  // The page's backend client unless a test hands in another.
  client?: SupabaseClient | null;
}

export interface PublishedRequest {
  asker: number;
  request: LocationPickerRequest;
}

let current: PublishedRequest | null = null;
let askers = 0;
const listeners = new Set<() => void>();

function publish(next: PublishedRequest | null) {
  current = next;
  for (const listener of listeners) listener();
}

// Only the asker's own request is withdrawn: another may have asked since.
function withdraw(asker: number): void {
  if (current?.asker === asker) publish(null);
}

// For the asking view: what the picker shows follows each render, and the
// picker goes with the view.
export function useAskForLocationPicker(request: LocationPickerRequest): void {
  const [asker] = useState(() => ++askers);
  useEffect(() => publish({ asker, request }));
  useEffect(() => () => withdraw(asker), [asker]);
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function useLocationPickerRequest(): PublishedRequest | null {
  return useSyncExternalStore(subscribe, () => current);
}
