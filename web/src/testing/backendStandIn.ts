// The backend stand-in over loopback, as the page tests use it.
import { createServer } from "node:net";
import type { SupabaseClient } from "@supabase/supabase-js";
import { afterAll, beforeAll, beforeEach } from "vitest";
import { startBackendStandIn } from "../../../testing/servers/backend_stand_in.mjs";
import { createBackendClient } from "../backend/client";

export type BackendStandIn = Awaited<ReturnType<typeof startBackendStandIn>>;

// Started once for the enclosing block (handed to `started`) and closed
// after it; each test starts with empty page storage and request log.
export function runBackendStandIn(started: (backend: BackendStandIn) => void) {
  let backend: BackendStandIn;
  beforeAll(async () => {
    backend = await startBackendStandIn();
    started(backend);
  });
  afterAll(() => backend.close());
  beforeEach(() => {
    localStorage.clear();
    backend.requests.length = 0;
  });
}

// A client for the stand-in that keeps no session and starts no refresh timer.
export function standInClient(backend: BackendStandIn): SupabaseClient {
  return createBackendClient(
    { backendUrl: backend.url, anonKey: backend.anonKey },
    { auth: { persistSession: false, autoRefreshToken: false } },
  )!;
}

// A client for a loopback port nothing listens on (taken, then let go): the
// backend out of reach.
export async function unreachableClient(anonKey: string): Promise<SupabaseClient> {
  const server = createServer();
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as { port: number };
  await new Promise((r) => server.close(r));
  return createBackendClient(
    { backendUrl: `http://127.0.0.1:${port}`, anonKey },
    { auth: { persistSession: false, autoRefreshToken: false } },
  )!;
}
