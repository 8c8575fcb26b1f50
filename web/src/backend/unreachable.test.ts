// Every part of the backend library, out of reach and answering with a
// failure, through real requests over loopback.
import type { SupabaseClient } from "@supabase/supabase-js";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { answer } from "../../../testing/servers/backend_stand_in.mjs";
import { runBackendStandIn, standInClient, unreachableClient, type BackendStandIn } from "../testing/backendStandIn";
import { afterLead, failureText, inPageLanguage, isUnreachable, UNREACHABLE } from "./unreachable";

vi.setConfig({ testTimeout: 30_000 });

// What each part gives back as its failure, and the path it asks.
const calls: [string, string, (c: SupabaseClient) => Promise<unknown>][] = [
  ["a table", "/rest/v1/households", async (c) => (await c.from("households").insert({ name: "x" })).error],
  [
    "a procedure",
    "/rest/v1/rpc/join_household",
    async (c) => (await c.rpc("join_household", { p_invite_code: "X" })).error,
  ],
  [
    "a function",
    "/functions/v1/create-verification-session",
    async (c) => (await c.functions.invoke("create-verification-session", { body: {} })).error,
  ],
  [
    "the bucket",
    "/storage/v1/object/desktop-diagnostics/t/x.log",
    async (c) => (await c.storage.from("desktop-diagnostics").upload("t/x.log", "x")).error,
  ],
  [
    "sign-in",
    "/auth/v1/token",
    async (c) => (await c.auth.signInWithPassword({ email: "a@b.test", password: "p" })).error,
  ],
];

describe("a backend call", () => {
  let backend: BackendStandIn;
  runBackendStandIn((started) => (backend = started));
  beforeEach(() => {
    for (const level of ["warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  });

  it.each(calls)("to %s out of reach reads as unreachable", async (_part, _path, call) => {
    const error = await call(await unreachableClient(backend.anonKey));
    expect(isUnreachable(error)).toBe(true);
    expect(failureText(error)).toBe(UNREACHABLE.en);
  });

  it.each(calls)("to %s that answers with a failure keeps its own words", async (_part, path, call) => {
    backend.route("*", path, () => answer(503, { message: "Down for upkeep", msg: "Down for upkeep" }));
    const error = await call(standInClient(backend));
    expect(error).toBeTruthy();
    expect(isUnreachable(error)).toBe(false);
    expect(failureText(error)).not.toBe(UNREACHABLE.en);
  });
});

describe("in the page's language", () => {
  it.each([
    [UNREACHABLE.en, UNREACHABLE.ar],
    [`Failed to upload diagnostics log: ${UNREACHABLE.en}`, `تعذّر رفع سجل التشخيص: ${UNREACHABLE.ar}`],
    [`Failed to generate invite: ${UNREACHABLE.en}`, `تعذّر إنشاء الدعوة: ${UNREACHABLE.ar}`],
    // Someone else's words stay as they came.
    ["Failed to upload diagnostics log: Payload too large", "Failed to upload diagnostics log: Payload too large"],
    [`Something else: ${UNREACHABLE.en}`, `Something else: ${UNREACHABLE.en}`],
  ])("%j", (en, ar) => {
    expect(inPageLanguage(en, true)).toBe(ar);
    expect(inPageLanguage(en, false)).toBe(en);
  });

  it("shows the reordering characters of words from outside as codes", () => {
    const quoted = "Invite code BROLT-\u202E1XQ9 was not found";
    for (const isArabic of [false, true]) {
      expect(inPageLanguage(quoted, isArabic)).toBe("Invite code BROLT-‹U+202E›1XQ9 was not found");
      expect(inPageLanguage(afterLead("Failed to generate invite", quoted), isArabic)).toBe(
        "Failed to generate invite: Invite code BROLT-‹U+202E›1XQ9 was not found",
      );
    }
  });
});
