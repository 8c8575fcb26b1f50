// The signed-in user as the frame follows it: the library's stored session,
// shared by both windows, and its sign-in and sign-out events.
import type { SupabaseClient, User } from "@supabase/supabase-js";

export interface AuthUser {
  id: string;
  email?: string | null;
  [key: string]: unknown;
}

export interface AuthSource {
  current(): AuthUser | null;
  subscribe(listener: (user: AuthUser | null) => void): () => void;
}

const asUser = (u: User | null | undefined): AuthUser | null => (u ? { ...u, id: u.id, email: u.email ?? null } : null);

export function backendAuth(client: SupabaseClient): AuthSource {
  let user: AuthUser | null = null;
  const listeners = new Set<(u: AuthUser | null) => void>();
  const set = (next: AuthUser | null) => {
    if ((next?.id ?? null) === (user?.id ?? null)) {
      user = next;
      return;
    }
    user = next;
    listeners.forEach((l) => l(user));
  };
  client.auth
    .getSession()
    .then(({ data }) => set(asUser(data.session?.user)))
    .catch((e) => console.warn("[Auth] Could not read the session:", e));
  client.auth.onAuthStateChange((event, session) => {
    if (event === "SIGNED_OUT") set(null);
    else if (session) set(asUser(session.user));
  });
  return {
    current: () => user,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
