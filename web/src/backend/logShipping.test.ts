import type { SupabaseClient } from "@supabase/supabase-js";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { answer, startBackendStandIn } from "../../../testing/servers/backend_stand_in.mjs";
import { installFakeBridge } from "../testing/fakeBridge";
import { createBackendClient } from "./client";
import { lineCount, objectName, testerId, uploadDiagnostics } from "./logShipping";

type Backend = Awaited<ReturnType<typeof startBackendStandIn>>;

vi.setConfig({ testTimeout: 30_000 });
let backend: Backend;
let client: SupabaseClient;

beforeAll(async () => {
  backend = await startBackendStandIn();
  client = createBackendClient(
    { backendUrl: backend.url, anonKey: backend.anonKey },
    { auth: { persistSession: false, autoRefreshToken: false, storageKey: "log-shipping" } },
  )!;
});
afterAll(() => backend.close());
beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  delete window.__BROLT__;
  vi.restoreAllMocks();
});

describe("names and counts", () => {
  it("names the object after the tester and the upload time", () => {
    expect(objectName("tester-1", new Date("2026-01-02T03:04:05.678Z"))).toBe("tester-1/2026-01-02T03-04-05-678Z_service.log");
  });

  it.each([
    ["one", 1],
    ["one\n", 2],
    [`${"x\n".repeat(1500)}`, 1501],
    ["a\r\nb", 2],
  ])("%j has %i lines", (text, lines) => expect(lineCount(text)).toBe(lines));

  it("a signed-out tester keeps one id", () => {
    const first = testerId(null);
    expect(first).toMatch(/^[0-9a-f-]{36}$/);
    expect(testerId(null)).toBe(first);
    expect(testerId("user-7")).toBe("user-7");
  });
});

describe("upload", () => {
  it("a refused upload says why and stores nothing", async () => {
    installFakeBridge({ commands: { read_service_log_tail: () => "a line\n" } });
    backend.queue("POST", "/storage/v1/object/desktop-diagnostics/user-7/2026-01-02T03-04-05-678Z_service.log", () =>
      answer(400, { statusCode: "403", error: "Unauthorized", message: "new row violates row-level security policy" }),
    );
    await expect(uploadDiagnostics(client, "user-7", () => new Date("2026-01-02T03:04:05.678Z"))).rejects.toThrow(
      "Failed to upload diagnostics log: new row violates row-level security policy",
    );
    expect(localStorage.getItem("brolt_last_log_upload_path")).toBeNull();
    expect(console.error).toHaveBeenCalledWith("[LogShipping] Upload failed:", expect.anything());
  });

  it("an upload at the same name replaces the object", async () => {
    const at = () => new Date("2026-02-03T04:05:06.007Z");
    const path = "user-8/2026-02-03T04-05-06-007Z_service.log";
    for (const text of ["first\n", "second\n"]) {
      installFakeBridge({ commands: { read_service_log_tail: () => text } });
      const result = await uploadDiagnostics(client, "user-8", at);
      expect(result).toMatchObject({ path, linesCount: 2, uploadedAt: "2026-02-03T04:05:06.007Z" });
    }
    expect(backend.objects.get(`desktop-diagnostics/${path}`)?.body).toBe("second\n");
    expect(localStorage.getItem("brolt_last_log_upload_at")).toBe("2026-02-03T04:05:06.007Z");
  });
});
