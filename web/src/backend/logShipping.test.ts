import type { SupabaseClient } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answer } from "../../../testing/servers/backend_stand_in.mjs";
import { testerId } from "../beta/betaChecklist";
import { installBetaTesterProgram } from "../testing/betaTester";
import { runBackendStandIn, standInClient, type BackendStandIn } from "../testing/backendStandIn";
import type { CommandHandler } from "../testing/fakeBridge";
import { EMPTY_LOG, NO_CONSENT, countLines, diagnosticsObjectName, uploadDiagnosticsLog } from "./logShipping";
import { KEYS } from "../storage/storage";

// Loopback answers can be slow on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

describe("over the backend stand-in", () => {
  let backend: BackendStandIn;
  let client: SupabaseClient;
  let program: Record<string, CommandHandler>;

  runBackendStandIn((started) => (backend = started));
  beforeEach(() => {
    client = standInClient(backend);
    program = installBetaTesterProgram();
    for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  });
  afterEach(() => {
    delete window.__BROLT__;
    vi.restoreAllMocks();
  });

  it("uploads the log tail under the tester's id to the private bucket", async () => {
    const at = new Date("2026-01-02T03:04:05.678Z");
    const result = await uploadDiagnosticsLog(client, "user-9", () => at);
    expect(result).toMatchObject({
      path: "user-9/2026-01-02T03-04-05-678Z_service.log",
      linesCount: 3,
      uploadedAt: "2026-01-02T03:04:05.678Z",
    });
    expect(result.url).toBe(`${backend.url}/storage/v1/object/public/desktop-diagnostics/${result.path}`);
    expect(backend.objects.get(`desktop-diagnostics/${result.path}`)).toMatchObject({
      type: "text/plain",
      body: "[2026-01-02 03:04:05] one\n[2026-01-02 03:04:06] two\n",
    });
    expect((await fetch(result.url)).status).toBe(404);
    expect(localStorage.getItem(KEYS.lastLogUploadPath)).toBe(result.path);
    expect(localStorage.getItem(KEYS.lastLogUploadAt)).toBe(result.uploadedAt);
    // Again at the same time: the object is replaced.
    await expect(uploadDiagnosticsLog(client, "user-9", () => at)).resolves.toMatchObject({ path: result.path });
  });

  it.each<[string, Record<string, CommandHandler>, string]>([
    ["no agreement on record", { get_beta_consent_status: () => null }, NO_CONSENT],
    ["a blank log", { read_service_log_tail: () => " \n\t\n" }, EMPTY_LOG],
  ])("%s: nothing is sent", async (_name, over, message) => {
    Object.assign(program, over);
    await expect(uploadDiagnosticsLog(client, null)).rejects.toThrow(message);
    expect(backend.requests.filter((r) => r.path.startsWith("/storage/"))).toHaveLength(0);
    expect(localStorage.getItem(KEYS.lastLogUploadPath)).toBeNull();
  });

  it("a refused upload names the backend's message and stores nothing", async () => {
    backend.queue(
      "POST",
      `/storage/v1/object/desktop-diagnostics/${testerId(null)}/2026-01-02T03-04-05-678Z_service.log`,
      () =>
        answer(413, {
          statusCode: "413",
          error: "Payload too large",
          message: "The object exceeded the maximum allowed size",
        }),
    );
    await expect(uploadDiagnosticsLog(client, null, () => new Date("2026-01-02T03:04:05.678Z"))).rejects.toThrow(
      "Failed to upload diagnostics log: The object exceeded the maximum allowed size",
    );
    expect(localStorage.getItem(KEYS.lastLogUploadPath)).toBeNull();
  });
});

describe("log texts", () => {
  it.each([
    ["1500 lines ending with a line feed", `${"line\n".repeat(1500)}`, 1501],
    ["no final line feed", "a\nb", 2],
    ["one line", "a", 1],
  ])("%s", (_name, text, n) => {
    expect(countLines(text)).toBe(n);
  });

  it("object names replace every colon and point of the time", () => {
    expect(diagnosticsObjectName("t", new Date("2026-01-02T03:04:05.678Z"))).toBe(
      "t/2026-01-02T03-04-05-678Z_service.log",
    );
  });
});
