// The signed-in user as the frame follows it: the window's sign-in state,
// told only when the user changes, not on every session refresh.
import type { User } from "@supabase/supabase-js";
import type { SignIn } from "../auth/signIn";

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

export function authSourceOf(signIn: SignIn): AuthSource {
  return {
    current: () => asUser(signIn.snapshot().user),
    subscribe(listener) {
      let last = signIn.snapshot().user?.id ?? null;
      return signIn.subscribe((user) => {
        const id = user?.id ?? null;
        if (id === last) return;
        last = id;
        listener(asUser(user));
      });
    },
  };
}
