// What the frame needs from the pages' other shared pieces: ISP recognition,
// the geo lookup, the hosted backend and the signed-in user. The frame takes
// them through its provider, so tests hand in stand-ins.
import type { SignIn } from "../auth/signIn";
import type { CloudSpeedTest, IspAccountRow } from "../backend/queries";
import type { Foreign } from "../text/bidi";

// The quota policy of a country or ISP.
export interface QuotaPolicy {
  code: string;
  name: string;
  hasQuotaCap: boolean;
  quotaPolicy: string;
  capDetails?: string;
  overrideSource?: string;
}

// The geo lookup's answer as the frame reads it.
export interface GeoLookup {
  countryCode?: string | null;
  country?: string | null;
  isp?: Foreign | null;
  org?: Foreign | null;
  as?: Foreign | null;
  city?: Foreign | null;
  policy: QuotaPolicy;
}

export interface SignedInUser {
  id: string;
  email?: string | null;
  [key: string]: unknown;
}

// The backend reads of the refresh. Each answers as the backend client does:
// data and error; a thrown error is an exception of the call itself.
export interface BackendReads {
  cloudSpeedTests(userId: string): Promise<{ data: CloudSpeedTest[] | null; error: { message: string } | null }>;
  ispAccountStatus(userId: string): Promise<{ data: IspAccountRow | null; error: { message: string } | null }>;
}

// The window's sign-in state: the current user and a subscription to changes.
export interface AuthSource {
  current(): SignedInUser | null;
  subscribe(listener: (user: SignedInUser | null) => void): () => void;
}

export interface ShellServices {
  recognizeIsp(isp: Foreign, as: Foreign, org: Foreign, hint: Foreign): string | null;
  resolveQuotaPolicy(code: Foreign, isp: Foreign, as: Foreign, org: Foreign): QuotaPolicy | null;
  lookupGeo(): Promise<GeoLookup>;
  // Null when the pages run without a backend client.
  backend: BackendReads | null;
  // The backend client itself, for the dialogs that use more of it.
  backendClient?: unknown;
  auth: AuthSource;
  // The window's sign-in state with its actions; the frame starts it.
  signIn?: SignIn;
  // The household usage upload after each signed-in refresh (not forced).
  householdUsageSync?(user: SignedInUser): Promise<unknown>;
  // The beta checklist's sync, every 25 s in beta mode.
  betaSync?(): Promise<unknown>;
}

export const signedOut: AuthSource = {
  current: () => null,
  subscribe: () => () => {},
};
