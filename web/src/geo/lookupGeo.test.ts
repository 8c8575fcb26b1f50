import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { answer, startBackendStandIn } from "../../../testing/servers/backend_stand_in.mjs";
import { lookupGeo } from "./lookupGeo";

type Backend = Awaited<ReturnType<typeof startBackendStandIn>>;
let backend: Backend;

beforeAll(async () => {
  backend = await startBackendStandIn();
});
afterAll(() => backend.close());
beforeEach(() => {
  localStorage.clear();
  window.__BROLT_SETTINGS__ = { backendUrl: backend.url, anonKey: backend.anonKey };
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  delete window.__BROLT_SETTINGS__;
  vi.restoreAllMocks();
});

const stored = () => Object.fromEntries(Object.entries(localStorage).filter(([k]) => k.startsWith("brolt_")));

describe("geo lookup", () => {
  it("asks the backend with a plain GET, no key headers, and stores what it learned", async () => {
    backend.setGeo({
      countryCode: "eg",
      isp: "TE Data",
      org: "TE Data",
      as: "AS8452 TE-AS",
      city: "Cairo",
      ip: "198.51.100.7",
      region: "C",
    });
    const geo = await lookupGeo();
    const [req] = backend.requestsTo("/functions/v1/geo");
    expect(req.method).toBe("GET");
    expect(req.headers.apikey).toBeUndefined();
    expect(req.headers.authorization).toBeUndefined();
    expect(geo).toMatchObject({ countryCode: "EG", isCapped: true, isp: "TE Data", city: "Cairo", as: "AS8452 TE-AS" });
    expect(geo.policy.name).toBe("Telecom Egypt (WE)");
    // The country keeps its own name, not the ISP row's.
    expect(geo.countryName).toBe("Egypt");
    expect(stored()).toEqual({
      brolt_detected_country_code: "EG",
      brolt_detected_country_name: "Egypt",
      brolt_detected_isp: "TE Data",
      brolt_detected_org: "TE Data",
      brolt_detected_as: "AS8452 TE-AS",
      brolt_detected_city: "Cairo",
    });
  });

  it.each([
    [{ country: "Türkiye" }, "TR", "Turkey"],
    [{ country: "united kingdom" }, "GB", "United Kingdom"],
    [{ countryCode: "", country: "BR" }, "BR", "BR"],
    [{}, "UNKNOWN", "Auto-Detected Connection"],
  ])("takes the code from %j", async (fields, code, name) => {
    backend.setGeo(fields);
    const geo = await lookupGeo();
    expect(geo.countryCode).toBe(code);
    expect(geo.countryName).toBe(name);
  });

  it("neither stores nor returns placeholders", async () => {
    backend.setGeo({ countryCode: "—", isp: "Auto-detected ISP", city: "Detected City", org: "—", as: "" });
    const geo = await lookupGeo();
    expect(geo).toEqual({
      countryCode: "UNKNOWN",
      countryName: "Auto-Detected Connection",
      isCapped: false,
      policy: expect.objectContaining({ code: "UNKNOWN" }),
    });
    expect(stored()).toEqual({});
  });

  it("answers from the cache when the backend fails, and Egypt when nothing is cached", async () => {
    backend.queue("GET", "/functions/v1/geo", answer(503, { error: "down" }));
    const first = await lookupGeo();
    expect(first).toMatchObject({ countryCode: "EG", countryName: "Egypt", isCapped: true });
    expect(first.policy).toMatchObject({ code: "EG", name: "Egypt", overrideSource: "country_default" });

    localStorage.setItem("brolt_detected_country_code", "fr");
    localStorage.setItem("brolt_detected_isp", "Orange");
    localStorage.setItem("brolt_detected_city", "Lyon");
    window.__BROLT_SETTINGS__ = { backendUrl: "http://127.0.0.1:1" }; // nothing listens there
    const offline = await lookupGeo();
    expect(offline).toMatchObject({
      countryCode: "FR",
      countryName: "France",
      isCapped: false,
      isp: "Orange",
      city: "Lyon",
    });
    expect(console.warn).toHaveBeenCalledWith("Could not auto-detect country via geo function:", expect.anything());
  });
});
