// One backend client per page, from the base URL and anonymous key
// settings. The library keeps the session in local storage, which both
// windows share, so one sign-in serves both.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { pageSettings, type PageSettings } from "./settings";

declare global {
  interface Window {
    supabase?: SupabaseClient;
  }
}

let shared: SupabaseClient | null | undefined;

// A client for these settings, or null when the deployment names no backend.
export function createBackendClient(
  settings: Pick<PageSettings, "backendUrl" | "anonKey"> = pageSettings(),
  options?: Parameters<typeof createClient>[2],
): SupabaseClient | null {
  if (!settings.backendUrl || !settings.anonKey) return null;
  try {
    return createClient(settings.backendUrl, settings.anonKey, options);
  } catch (e) {
    console.error("[Auth] Could not create the backend client:", e);
    return null;
  }
}

// Sign-in links carry a one-time code that only this profile's stored
// verifier can redeem (the code flow), and the page's own address is never
// read for a session.
export const PAGE_AUTH = { flowType: "pkce", detectSessionInUrl: false } as const;

// The page's client, made on first use and also published as window.supabase.
export function backendClient(): SupabaseClient | null {
  if (shared === undefined) {
    shared = createBackendClient(pageSettings(), { auth: PAGE_AUTH });
    if (shared && typeof window !== "undefined") window.supabase = shared;
  }
  return shared;
}
