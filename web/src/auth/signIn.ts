// The window's sign-in state and everything that follows from it: the
// program learns the user's id and this computer's trust token, a verified
// location on the account becomes the page's location, and brolt:// sign-in
// links complete here. One per window; its side effects run once however
// many components read it.
import type { AuthChangeEvent, Session, SupabaseClient, User } from "@supabase/supabase-js";
import { deepLinksAtStart, onDeepLinks, openUrl } from "../bridge";
import { linkList, parseDeepLink } from "./deepLinks";
import { getDeviceHardwareId, saveTrustToken, setUserId } from "../bridge/settings";
import { KEYS, readStored, removeStored, writeStored } from "../storage/storage";

export const REDIRECT_URL = "brolt://auth-callback";
export const NO_CLIENT = "Supabase client not initialized";

// Set by the flows that send the user away to come back with a link; tokens
// in a link's fragment are taken only while one is pending, so a link that
// this app never asked for cannot sign the user into someone's account.
const PENDING_MS = 3_600_000;

const SIGNED_OUT_KEYS = [
  KEYS.broadbandMode,
  KEYS.countryCode,
  KEYS.countryName,
  KEYS.selectedDistrict,
  KEYS.locationVerified,
  KEYS.locationMethod,
];

export interface SignInSnapshot {
  user: User | null;
  session: Session | null;
  loading: boolean;
  // A password-reset link was opened: the user is signed in to choose a new one.
  recovery: boolean;
}

export type SignInListener = (user: User | null, session: Session | null) => void;

declare global {
  interface Window {
    __handleDeepLink?: (links: unknown) => Promise<void>;
    __lastReceivedDeepLinks?: unknown[];
  }
}

// Without storage, fragment tokens stay refused; code links still work.
function markPending() {
  writeStored(KEYS.signInPending, String(Date.now()));
}

function pendingSignIn(): boolean {
  const at = Number(readStored(KEYS.signInPending));
  return at > 0 && Date.now() - at < PENDING_MS;
}

function clearPending() {
  removeStored(KEYS.signInPending);
}

function fail(error: unknown): never {
  throw error instanceof Error
    ? error
    : Object.assign(new Error(String((error as { message?: unknown })?.message ?? error)), { cause: error });
}

export class SignIn {
  private snap: SignInSnapshot;
  private listeners = new Set<SignInListener>();
  private changeListeners = new Set<() => void>();
  private starts = 0;
  private stops: Array<() => void> = [];
  private tokenSync: { userId: string; done: Promise<void> } | null = null;

  constructor(readonly client: SupabaseClient | null) {
    this.snap = { user: null, session: null, loading: client !== null, recovery: false };
  }

  snapshot = (): SignInSnapshot => this.snap;

  // Called with the user and session whenever they change; a listener that
  // throws is skipped.
  subscribe(listener: SignInListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // For React: any change of the snapshot.
  onChange = (cb: () => void): (() => void) => {
    this.changeListeners.add(cb);
    return () => this.changeListeners.delete(cb);
  };

  private update(next: Partial<SignInSnapshot>) {
    this.snap = { ...this.snap, ...next };
    this.changeListeners.forEach((cb) => cb());
  }

  private setState(user: User | null, session: Session | null) {
    this.update({ user, session, loading: false });
    for (const listener of [...this.listeners]) {
      try {
        listener(user, session);
      } catch {
        // One failing listener does not keep the others from hearing.
      }
    }
  }

  // Session check, the library's change events and the deep links, once per
  // window; the returned function undoes it.
  start(): () => void {
    const stop = () => {
      if (--this.starts > 0) return;
      this.stops.splice(0).forEach((s) => s());
    };
    if (this.starts++ > 0) return stop;
    const client = this.client;
    if (!client) {
      this.update({ loading: false });
      return stop;
    }
    let active = true;
    this.stops.push(() => (active = false));

    client.auth.getSession().then(
      ({ data }) => {
        if (!active) return;
        const session = data.session;
        const user = session?.user ?? null;
        this.setState(user, session);
        if (user) {
          this.arrived(user, "[Auth] Failed to set user_id:");
        } else {
          setUserId(null).catch(() => {});
          void this.syncTrustToken(null);
        }
      },
      (e) => {
        console.warn("[Auth] Could not read the session:", e);
        if (active) this.setState(null, null);
      },
    );

    const { data } = client.auth.onAuthStateChange((event, session) => {
      // The library must not be called back from inside its own callback.
      setTimeout(() => active && this.authChanged(event, session), 0);
    });
    this.stops.push(() => data.subscription.unsubscribe());

    window.__handleDeepLink = (links) => this.handleDeepLink(links);
    deepLinksAtStart().then(
      (links) => active && links && links.length > 0 && void this.handleDeepLink(links),
      (e) => console.warn("Deep link getCurrent note:", e),
    );
    onDeepLinks((links) => void this.handleDeepLink(links)).then(
      (unlisten) => (active ? this.stops.push(unlisten) : unlisten()),
      (e) => console.warn("Deep link onOpenUrl note:", e),
    );
    return stop;
  }

  private authChanged(event: AuthChangeEvent, session: Session | null) {
    // The start's own session check has dealt with the session it found.
    if (event === "INITIAL_SESSION") return;
    const user = session?.user ?? null;
    this.setState(user, session);
    if (user) this.arrived(user, "[Auth] Failed to set user_id:");
    if (event === "PASSWORD_RECOVERY") this.update({ recovery: true });
    if (event === "SIGNED_OUT") {
      this.clearLocalState();
      this.setState(null, null);
      this.update({ recovery: false });
      void this.syncTrustToken(null);
    }
  }

  // A user is here: their saved location, their id and a fresh trust token
  // for the program.
  private arrived(user: User, setIdNote: string | null) {
    this.applyProfileLocation(user);
    setUserId(user.id).catch((e) => {
      if (setIdNote) console.warn(setIdNote, e);
    });
    void this.syncTrustToken(user);
  }

  private applyProfileLocation(user: User) {
    const meta = (user.user_metadata ?? {}) as Record<string, unknown>;
    if (!meta.verified_district || meta.location_verified !== true) return;
    writeStored(KEYS.selectedDistrict, String(meta.verified_district));
    writeStored(KEYS.locationVerified, "true");
    writeStored(
      KEYS.locationMethod,
      typeof meta.location_method === "string" && meta.location_method ? meta.location_method : "account_profile",
    );
    window.dispatchEvent(new Event("broltDistrictChanged"));
  }

  private clearLocalState() {
    try {
      for (const key of SIGNED_OUT_KEYS) removeStored(key);
      window.dispatchEvent(new Event("broltModeChanged"));
      window.dispatchEvent(new Event("broltDistrictChanged"));
      setUserId(null).catch((e) => console.warn("[Auth] Failed to clear user_id:", e));
    } catch (e) {
      console.error("Failed to clear desktop local state", e);
    }
  }

  // The program's trust token follows the user: a fresh one for a user,
  // none without. Overlapping syncs for one user share one request.
  syncTrustToken(user: User | null): Promise<void> {
    if (!user) {
      this.tokenSync = null;
      return saveTrustToken(null).then(
        () => {},
        () => {},
      );
    }
    if (this.tokenSync?.userId === user.id) return this.tokenSync.done;
    const done = this.issueTrustToken().finally(() => {
      if (this.tokenSync?.done === done) this.tokenSync = null;
    });
    this.tokenSync = { userId: user.id, done };
    return done;
  }

  private async issueTrustToken() {
    try {
      const hardwareId = await getDeviceHardwareId();
      if (!hardwareId || !this.client) return;
      const { data, error } = await this.client.rpc("issue_device_trust_token", { p_device_hw_id: hardwareId });
      if (error) {
        console.warn("[Auth] Unable to issue device trust token:", error.message);
        return;
      }
      if (typeof data === "string" && data) {
        console.info("[Auth] Device trust token active / refreshed (redacted)");
        await saveTrustToken(data);
      }
    } catch (e) {
      console.warn("[Auth] Exception during device trust token sync:", e);
    }
  }

  private takeSession(session: Session) {
    clearPending();
    this.setState(session.user, session);
    setUserId(session.user.id).catch(() => {});
    void this.syncTrustToken(session.user);
  }

  async handleDeepLink(links: unknown): Promise<void> {
    const list = linkList(links);
    try {
      window.__lastReceivedDeepLinks = list;
    } catch {
      // Only a record for debugging.
    }
    for (const link of list) {
      const parsed = parseDeepLink(link);
      switch (parsed.kind) {
        case "auth-code": {
          if (!this.client) break;
          // A code another window has exchanged already fails here, quietly.
          const { data, error } = await this.client.auth.exchangeCodeForSession(parsed.code);
          if (error) console.warn("Deep-link code exchange error:", error.message);
          else if (data.session) this.takeSession(data.session);
          break;
        }
        case "auth-tokens": {
          if (!this.client) break;
          if (!pendingSignIn()) {
            console.warn("[Auth] Ignored a sign-in link that this app did not ask for");
            break;
          }
          const { data, error } = await this.client.auth.setSession({
            access_token: parsed.accessToken,
            refresh_token: parsed.refreshToken,
          });
          if (error) console.warn("Deep-link token session error:", error.message);
          else if (data.session) this.takeSession(data.session);
          break;
        }
        case "join-household":
          window.dispatchEvent(new CustomEvent("broltOpenJoinHousehold", { detail: { code: parsed.code } }));
          break;
        case "unreadable":
          console.warn(parsed.note, parsed.shown, parsed.reason);
          break;
        default:
          break;
      }
    }
  }

  private need(): SupabaseClient {
    if (!this.client) throw new Error(NO_CLIENT);
    return this.client;
  }

  async signInWithOAuthDesktop(provider: "google" | "discord"): Promise<void> {
    const client = this.need();
    markPending();
    const { data, error } = await client.auth.signInWithOAuth({
      provider,
      options: { redirectTo: REDIRECT_URL, skipBrowserRedirect: true },
    });
    if (error) fail(error);
    try {
      await openUrl(data.url!);
    } catch {
      window.open(data.url!, "_blank");
    }
  }

  async signInWithOtp(email: string): Promise<void> {
    const client = this.need();
    markPending();
    const { error } = await client.auth.signInWithOtp({ email, options: { emailRedirectTo: REDIRECT_URL } });
    if (error) fail(error);
  }

  async signInWithPassword(email: string, password: string) {
    const client = this.need();
    const { data, error } = await client.auth.signInWithPassword({ email, password });
    if (error) fail(error);
    if (data.session) this.setState(data.session.user, data.session);
    return data;
  }

  async signUp(email: string, password: string) {
    const client = this.need();
    markPending();
    const { data, error } = await client.auth.signUp({ email, password, options: { emailRedirectTo: REDIRECT_URL } });
    if (error) fail(error);
    return data;
  }

  // A reset link signs the user in through the same callback; the page then
  // asks for the new password.
  async resetPassword(email: string): Promise<void> {
    const client = this.need();
    markPending();
    const { error } = await client.auth.resetPasswordForEmail(email, { redirectTo: REDIRECT_URL });
    if (error) fail(error);
  }

  async updatePassword(password: string): Promise<void> {
    const client = this.need();
    const { error } = await client.auth.updateUser({ password });
    if (error) fail(error);
    this.update({ recovery: false });
  }

  endRecovery() {
    this.update({ recovery: false });
  }

  async signOut(): Promise<void> {
    this.clearLocalState();
    this.setState(null, null);
    this.update({ recovery: false });
    if (!this.client) return;
    try {
      const { error } = await this.client.auth.signOut({ scope: "local" });
      if (error) console.warn("[Auth] Local sign out note:", error);
    } catch (e) {
      console.warn("[Auth] Local sign out note:", e);
    }
  }
}
