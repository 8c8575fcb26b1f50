import type { SupabaseClient } from "@supabase/supabase-js";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runBackendStandIn, standInClient, type BackendStandIn } from "../../testing/backendStandIn";
import { installFakeBridge } from "../../testing/fakeBridge";
import { LocationPicker, type LocationPickerProps } from "./LocationPicker";
import { resetI18n } from "../../i18n";
import { bidiFindings } from "../../testing/bidiScan";
import { KEYS } from "../../storage/storage";

// The map itself runs in the real-browser tests: jsdom has no layout or WebGL.
vi.mock("./DistrictMap", () => ({ default: () => <div data-testid="district-map" /> }));

let backend: BackendStandIn;
let client: SupabaseClient;
const statusCalls = () => backend.requestsTo("/rest/v1/rpc/get_verification_session_status", "POST");
const sessionCalls = () => backend.requestsTo("/functions/v1/create-verification-session", "POST");

runBackendStandIn((started) => {
  backend = started;
  client = standInClient(backend);
});
beforeEach(() => {
  backend.rpc("get_verification_session_status", () => []);
  let n = 0;
  backend.fn("create-verification-session", () => ({
    ok: true,
    session_id: `session-${++n}`,
    expires_at: new Date(Date.now() + 600_000).toISOString(),
  }));
  for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  delete window.__BROLT__;
  vi.restoreAllMocks();
});

function pickerProps(over: Partial<LocationPickerProps> = {}): LocationPickerProps {
  return {
    open: true,
    onClose: vi.fn(),
    onVerified: vi.fn(),
    currentDistrict: null,
    countryCode: "EG",
    countryName: "Egypt",
    isp: "WE",
    city: "Cairo",
    client,
    // Only the messages check in these tests, never the clock.
    pollMs: 3_600_000,
    ...over,
  };
}

function open(over: Partial<LocationPickerProps> = {}) {
  const props = pickerProps(over);
  render(<LocationPicker {...props} />);
  return props;
}

async function onPhoneTab(expectedSession: string) {
  fireEvent.click(screen.getByRole("tab", { name: /Phone GPS/ }));
  await screen.findByTestId("phone-qr", {}, { timeout: 15_000 });
  expect(backend.requestsTo("/functions/v1/create-verification-session").at(-1)?.body).toEqual({
    device_or_session: localStorage.getItem("broltSessionId"),
  });
  expect(screen.getByTestId("phone-countdown").textContent).toMatch(/^Expires in (10:00|09:5\d)$/);
  return expectedSession;
}

describe("the phone check", { timeout: 60_000 }, () => {
  it("checks on a message for this session or 'direct', never for another, and confirms", async () => {
    const bridge = installFakeBridge({ commands: { save_location_and_isp: () => null } });
    const props = open({ currentDistrict: "EG010101" });
    // The confirmed district's label comes from the boundaries: have them first.
    await waitFor(() => expect(screen.getByTestId("picked-district").textContent).toContain("Cairo East"), {
      timeout: 15_000,
    });
    await onPhoneTab("session-1");
    const channel = new BroadcastChannel("brolt_location_sync");
    const events: string[] = [];
    window.addEventListener("broltDistrictChanged", () => events.push("changed"));
    window.addEventListener("broltLocationVerified", (e) => events.push(JSON.stringify((e as CustomEvent).detail)));

    channel.postMessage({ type: "LOCATION_VERIFIED", sessionId: "session-9" });
    channel.postMessage({ type: "SOMETHING_ELSE", sessionId: "direct" });
    await new Promise((r) => setTimeout(r, 400));
    expect(statusCalls()).toHaveLength(0);

    channel.postMessage({ type: "LOCATION_VERIFIED", sessionId: "session-1" });
    await waitFor(() => expect(statusCalls()).toHaveLength(1), { timeout: 15_000 });
    expect(statusCalls()[0].body).toEqual({ p_session_id: "session-1" });

    backend.rpc("get_verification_session_status", () => [{ consumed: true, district: "EG010102", method: null }]);
    channel.postMessage({ type: "LOCATION_VERIFIED", sessionId: "direct" });
    await screen.findByTestId("phone-confirmed", {}, { timeout: 15_000 });
    channel.close();

    expect(localStorage.getItem("broltSelectedDistrict")).toBe("EG010102");
    expect(localStorage.getItem("broltLocationConfirmed")).toBe("true");
    expect(localStorage.getItem("broltLocationMethod")).toBe("phone_gps");
    expect(events).toEqual(["changed", '{"district":"EG010102","method":"phone_gps"}']);
    await waitFor(() => expect(bridge.callsOf("save_location_and_isp")).toHaveLength(1), { timeout: 15_000 });
    expect(bridge.callsOf("save_location_and_isp")[0]).toEqual({
      district: "EG010102",
      isp: "WE",
      city: "Cairo",
      country: "EG",
    });
    await waitFor(() => expect(props.onVerified).toHaveBeenCalledWith("EG010102", "المطرية · Cairo East"), {
      timeout: 15_000,
    });
    expect(props.onClose).toHaveBeenCalled();
  });

  it("a confirmation whose save fails says nothing is verified: no keys, events or profile", async () => {
    installFakeBridge({
      commands: {
        save_location_and_isp: () => {
          throw "Failed to write config.json";
        },
      },
    });
    backend.addUser({ email: "phone@example.test", password: "pw" });
    const signedIn = standInClient(backend);
    expect((await signedIn.auth.signInWithPassword({ email: "phone@example.test", password: "pw" })).error).toBeNull();
    const props = open({ client: signedIn });
    await onPhoneTab("session-1");
    const events: string[] = [];
    window.addEventListener("broltDistrictChanged", () => events.push("changed"));
    backend.rpc("get_verification_session_status", () => [{ consumed: true, district: "EG010102", method: null }]);
    const channel = new BroadcastChannel("brolt_location_sync");
    channel.postMessage({ type: "LOCATION_VERIFIED", sessionId: "direct" });
    expect((await screen.findByTestId("save-error", {}, { timeout: 15_000 })).textContent).toContain(
      "Failed to write config.json",
    );
    channel.close();
    expect(screen.queryByTestId("phone-confirmed")).toBeNull();
    expect(localStorage.getItem("broltLocationVerified")).toBeNull();
    expect(events).toEqual([]);
    expect(backend.requestsTo("/auth/v1/user", "PUT")).toHaveLength(0);
    await new Promise((r) => setTimeout(r, 2500));
    expect(props.onClose).not.toHaveBeenCalled();
  });

  it("takes a new session at once when one has run out", async () => {
    backend.fn("create-verification-session", () => ({
      ok: true,
      session_id: "old",
      expires_at: new Date(Date.now() - 1000).toISOString(),
    }));
    open();
    fireEvent.click(screen.getByRole("tab", { name: /Phone GPS/ }));
    await waitFor(() => expect(sessionCalls()).toHaveLength(1), { timeout: 15_000 });
    backend.fn("create-verification-session", () => ({
      ok: true,
      session_id: "fresh",
      expires_at: new Date(Date.now() + 60_000).toISOString(),
    }));
    await waitFor(() => expect(sessionCalls()).toHaveLength(2), { timeout: 15_000 });
    await waitFor(() => expect(screen.getByTestId("phone-countdown").textContent).toMatch(/^Expires in 0[01]:\d\d$/), {
      timeout: 15_000,
    });
  });

  it("shows a failed session with a retry that tries again", async () => {
    backend.fn("create-verification-session", () => ({ ok: false, error: "rate limited" }));
    open();
    fireEvent.click(screen.getByRole("tab", { name: /Phone GPS/ }));
    await screen.findByTestId("phone-failed", {}, { timeout: 15_000 });
    expect(sessionCalls()).toHaveLength(1);
    backend.fn("create-verification-session", () => ({
      ok: true,
      session_id: "s2",
      expires_at: new Date(Date.now() + 60_000).toISOString(),
    }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByTestId("phone-qr", {}, { timeout: 15_000 });
  });

  it("stops listening when the tab is left", async () => {
    open();
    await onPhoneTab("session-1");
    fireEvent.click(screen.getByRole("tab", { name: /Interactive Map/ }));
    const channel = new BroadcastChannel("brolt_location_sync");
    channel.postMessage({ type: "LOCATION_VERIFIED", sessionId: "direct" });
    window.dispatchEvent(
      new StorageEvent("storage", {
        key: "brolt_gps_sync_event",
        newValue: JSON.stringify({ districtId: "EG010101", sessionId: "direct" }),
      }),
    );
    await new Promise((r) => setTimeout(r, 400));
    channel.close();
    expect(statusCalls()).toHaveLength(0);
  });

  it("checks on a storage event naming a district for 'direct'", async () => {
    open();
    await onPhoneTab("session-1");
    window.dispatchEvent(new StorageEvent("storage", { key: "brolt_gps_sync_event", newValue: "not json" }));
    window.dispatchEvent(
      new StorageEvent("storage", {
        key: "brolt_gps_sync_event",
        newValue: JSON.stringify({ districtId: "EG010101", sessionId: "direct" }),
      }),
    );
    await waitFor(() => expect(statusCalls()).toHaveLength(1), { timeout: 15_000 });
  });
});

describe("confirming on the map", { timeout: 60_000 }, () => {
  it("keeps the dialog open with the program's error when the save fails, and stores nothing", async () => {
    installFakeBridge({
      commands: {
        save_location_and_isp: () => {
          throw "Failed to write config.json";
        },
      },
    });
    const props = open({ currentDistrict: "EG010101" });
    fireEvent.click(await screen.findByTestId("confirm-location", {}, { timeout: 15_000 }));
    expect((await screen.findByTestId("save-error", {}, { timeout: 15_000 })).textContent).toContain(
      "Failed to write config.json",
    );
    expect(props.onClose).not.toHaveBeenCalled();
    expect(localStorage.getItem("broltLocationVerified")).toBeNull();
  });

  it("saves outside the desktop as far as the page goes: local keys, the event, the verified action", async () => {
    const props = open({ currentDistrict: "EG010101", isp: "Auto-detected ISP", city: "Detected City" });
    const changed = vi.fn();
    window.addEventListener("broltDistrictChanged", changed);
    await waitFor(() => expect(screen.getByTestId("picked-district").textContent).toContain("Cairo East"), {
      timeout: 15_000,
    });
    fireEvent.click(screen.getByTestId("confirm-location"));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled(), { timeout: 15_000 });
    expect(props.onVerified).toHaveBeenCalledWith("EG010101", "الزيتون · Cairo East");
    expect(localStorage.getItem("broltLocationMethod")).toBe("ip_bounded");
    expect(localStorage.getItem("broltSelectedDistrictLabel")).toBe("الزيتون · Cairo East");
    expect(changed).toHaveBeenCalled();
  });

  it("confirms the stored district read after the dialog opened, until another is picked", async () => {
    const bridge = installFakeBridge({ commands: { save_location_and_isp: () => null } });
    const props = pickerProps();
    const { rerender } = render(<LocationPicker {...props} />);
    const list = screen.getByTestId("nearby-list") as HTMLSelectElement;
    await waitFor(() => expect([...list.options].map((o) => o.value)).toContain("EG010102"), { timeout: 15_000 });
    expect(screen.getByTestId("confirm-location")).toHaveProperty("disabled", true);
    rerender(<LocationPicker {...props} currentDistrict="EG010101" />);
    expect(screen.getByTestId("picked-district").textContent).toContain("EG010101 الزيتون · Cairo East");
    fireEvent.change(list, { target: { value: "EG010102" } });
    rerender(<LocationPicker {...props} currentDistrict="EG010103" />);
    fireEvent.click(screen.getByTestId("confirm-location"));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled(), { timeout: 15_000 });
    expect(bridge.callsOf("save_location_and_isp")).toMatchObject([{ district: "EG010102" }]);
  });
});

describe("the foot", { timeout: 60_000 }, () => {
  it.each([
    { lang: "en", zone: "IP zone: Cairo, Egypt" },
    { lang: "ar", zone: "منطقة IP: Cairo، مصر" },
  ])("names the IP zone and the country in the page's language ($lang)", async ({ lang, zone }) => {
    localStorage.setItem(KEYS.lang, lang);
    resetI18n();
    open();
    expect(screen.getByTestId("lp-zone").textContent).toBe(zone);
    // The city from the lookup keeps its own order inside Arabic.
    expect(screen.getByTestId("lp-zone").querySelector("bdi")?.textContent).toBe("Cairo");
    if (lang === "ar") expect(bidiFindings(document.body)).toEqual([]);
  });

  it.each([
    { lang: "en", zone: "IP zone: Detected Area" },
    { lang: "ar", zone: "منطقة IP: المنطقة المكتشفة" },
  ])("while the place is still being detected, names no country and ends without a comma ($lang)", ({ lang, zone }) => {
    localStorage.setItem(KEYS.lang, lang);
    resetI18n();
    open({ countryCode: null, countryName: null, city: null });
    expect(screen.getByTestId("lp-zone").textContent).toBe(zone);
  });
});
