import type { SupabaseClient } from "@supabase/supabase-js";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackendStandIn } from "../../../../testing/servers/backend_stand_in.mjs";
import { createBackendClient } from "../../backend/client";
import { NO_CONSENT } from "../../backend/logShipping";
import { LocationPickerSlot } from "../../dialogs/locationPicker/LocationPickerSlot";
import { resetI18n } from "../../i18n";
import { ShellProvider } from "../../shell/ShellProvider";
import {
  signedOut,
  type GeoLookup,
  type QuotaPolicy,
  type ShellServices,
  type SignedInUser,
} from "../../shell/services";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { SettingsTab } from "./SettingsTab";
import { KEYS } from "../../storage/storage";

type Backend = Awaited<ReturnType<typeof startBackendStandIn>>;

// The map itself runs in the real-browser tests: jsdom has no layout or WebGL.
vi.mock("../../dialogs/locationPicker/DistrictMap", () => ({ default: () => <div data-testid="district-map" /> }));

// Each case renders the whole tab; a loaded machine needs the room.
vi.setConfig({ testTimeout: 30_000 });

const capped: QuotaPolicy = { code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" };
const open: QuotaPolicy = { code: "DE", name: "Germany", hasQuotaCap: false, quotaPolicy: "Unlimited" };

// What the program answers when nothing is said otherwise.
function program(over: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  return {
    get_service_status: () => ({ is_installed: true, is_running: true, status_text: "Active" }),
    get_gaming_mode: () => false,
    get_windows_update_delayer_status: () => ({ enabled: true }),
    get_brolt_config: () => ({ quota_gb: 250, reset_day: 7, broadband_mode: "capped", telemetry_opt_in: false }),
    get_telemetry_opt_in: () => false,
    get_connection_meta: () => ({ district: "EG-0123", isp: "TE Data", city: "Cairo" }),
    get_autostart_status: () => false,
    get_metered_connection_status: () => ({ is_metered: false, active_adapter_name: "eth0" }),
    get_app_version: () => "1.4.2",
    get_downloader_stats: () => ({ listener_active: true, listener_port: 52141 }),
    check_for_app_updates: () => ({ has_update: false, current_version: "1.4.2", latest_version: "1.4.2" }),
    ...over,
  };
}

function services(policy: QuotaPolicy, over: Partial<ShellServices> = {}): ShellServices {
  const geo: GeoLookup = { countryCode: policy.code, country: policy.name, isp: "TE Data", city: "Cairo", policy };
  return {
    recognizeIsp: (isp) => (isp === "TE Data" ? "WE" : null),
    resolveQuotaPolicy: () => policy,
    lookupGeo: () => Promise.resolve(geo),
    backend: null,
    auth: signedOut,
    ...over,
  };
}

let fake: FakeBridge;
let saved: ReturnType<typeof vi.fn>;
let quotaSetup: ReturnType<typeof vi.fn>;

function show(
  commands: Record<string, CommandHandler> = program(),
  svc: ShellServices = services(capped),
  user: SignedInUser | null = null,
  syncedSource: string | null = null,
) {
  fake = installFakeBridge({ label: "dashboard", commands });
  render(
    <ShellProvider services={svc}>
      <SettingsTab
        user={user}
        syncedRow={syncedSource ? { source: syncedSource } : null}
        onSaved={saved}
        onOpenQuotaSetup={quotaSetup}
      />
      <LocationPickerSlot />
    </ShellProvider>,
  );
}

const sw = (id: string) => document.getElementById(id) as HTMLButtonElement;
const on = (id: string) => sw(id).getAttribute("aria-checked") === "true";
// Waits until the tab's loads have answered.
const loaded = () =>
  waitFor(() => expect(screen.getByText("Brolt Desktop v1.4.2 · Windows Kernel Network Intelligence")));

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(KEYS.lang, "en");
  resetI18n();
  saved = vi.fn();
  quotaSetup = vi.fn();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  fake?.remove();
  vi.restoreAllMocks();
  document.body.className = "";
});

describe("loading", () => {
  it("shows what the program and the lookups answer", async () => {
    localStorage.setItem("broltSelectedDistrictLabel", "Nasr City");
    show();
    await loaded();
    expect(on("gaming-mode-toggle")).toBe(false);
    expect(screen.getByText("250 GB Monthly Quota Plan")).toBeTruthy();
    expect(screen.getByText(/Renews on day 7 of each month/)).toBeTruthy();
    expect(screen.getByRole("radio", { name: /Capped/ }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText(/Detected: WE · Egypt \(EG\)/)).toBeTruthy();
    expect(screen.getByTestId("settings-district").textContent).toBe("Nasr City");
    expect(screen.getByText("Ready · Port 52141")).toBeTruthy();
    expect(screen.getByText("127.0.0.1:52141/handoff")).toBeTruthy();
    expect(document.getElementById("stop-service-btn")).toBeTruthy();
    expect(document.getElementById("start-service-btn")).toBeNull();
    expect(document.getElementById("app-version-display")?.textContent).toContain("Brolt Desktop v1.4.2 ·");
    expect(screen.getByText("Current Version: v1.4.2")).toBeTruthy();
  });

  it("an unanswered version shows as not known, never as a number", async () => {
    show(
      program({
        get_app_version: () => {
          throw "no answer";
        },
        check_for_app_updates: () => {
          throw "no answer";
        },
      }),
    );
    // Asked by the frame and by the tab.
    await waitFor(() => expect(fake.callsOf("get_app_version")).toHaveLength(2));
    await act(async () => {});
    expect(document.getElementById("app-version-display")?.textContent).toBe(
      "Brolt Desktop · Windows Kernel Network Intelligence",
    );
    expect(screen.getByText("Current Version: N/A")).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/v0\.1\.0/);
  });

  it("a placeholder district clears the stored district; failures leave the first values", async () => {
    localStorage.setItem("broltSelectedDistrict", "EG-0101");
    localStorage.setItem("broltSelectedDistrictLabel", "Old");
    const fail = () => {
      throw "Error: unavailable";
    };
    show(
      program({
        get_connection_meta: () => ({ district: "EG-0101", isp: null, city: null }),
        get_gaming_mode: fail,
        get_autostart_status: fail,
        get_brolt_config: fail,
      }),
    );
    await loaded();
    await waitFor(() => expect(localStorage.getItem("broltSelectedDistrict")).toBeNull());
    expect(localStorage.getItem("broltSelectedDistrictLabel")).toBeNull();
    expect(screen.getByTestId("settings-district").textContent).toBe("No district selected");
    // The gaming switch starts on until the program says otherwise.
    expect(on("gaming-mode-toggle")).toBe(true);
    expect(on("autostart-toggle")).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Could not load config:", "Error: unavailable");
  });
});

describe("switches", () => {
  it.each([
    ["gaming-mode-toggle", "set_gaming_mode", true],
    ["smart-windows-update-delayer-toggle", "set_windows_update_delayer_mode", true],
    ["autostart-toggle", "set_autostart", false],
    ["telemetry-toggle", "set_telemetry_opt_in", false],
  ])("%s after a failure: kept %s", async (id, command, keepsNewState) => {
    show(program({ [command]: () => Promise.reject("denied") }));
    await loaded();
    const before = on(id);
    await act(async () => fireEvent.click(sw(id)));
    await waitFor(() => expect(fake.callsOf(command)).toEqual([{ enabled: !before }]));
    await act(async () => {});
    expect(on(id)).toBe(keepsNewState ? !before : before);
  });

  it("a confirmed switch moves once the program agrees; the delayer refreshes the frame", async () => {
    show(program({ set_autostart: () => null, set_windows_update_delayer_mode: () => null }));
    await loaded();
    await act(async () => fireEvent.click(sw("autostart-toggle")));
    await waitFor(() => expect(on("autostart-toggle")).toBe(true));
    await act(async () => fireEvent.click(sw("smart-windows-update-delayer-toggle")));
    await waitFor(() => expect(saved).toHaveBeenCalledTimes(1));
  });

  it("metered mode asks first when turned on, and goes off at once", async () => {
    show(program({ set_metered_connection_mode: () => null }));
    await loaded();
    fireEvent.click(sw("metered-mode-toggle-btn"));
    const dialog = screen.getByTestId("metered-confirm");
    expect(dialog.textContent).toContain("eth0");
    expect(dialog.textContent).toContain("UserCost=2");
    expect(fake.callsOf("set_metered_connection_mode")).toEqual([]);
    await act(async () => fireEvent.click(within(dialog).getByText("Enable Metered Mode")));
    expect(screen.queryByTestId("metered-confirm")).toBeNull();
    await waitFor(() => expect(on("metered-mode-toggle-btn")).toBe(true));
    expect(screen.getByText("METERED ACTIVE")).toBeTruthy();
    await act(async () => fireEvent.click(sw("metered-mode-toggle-btn")));
    await waitFor(() => expect(on("metered-mode-toggle-btn")).toBe(false));
    expect(fake.callsOf("set_metered_connection_mode")).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it("auto-suspend and low-resource graphics live in local storage and tell the frame", async () => {
    const events: unknown[] = [];
    const listen = (e: Event) => events.push([e.type, (e as CustomEvent).detail]);
    window.addEventListener("brolt-auto-suspend-change", listen);
    window.addEventListener("brolt-low-resource-change", listen);
    show();
    await loaded();
    fireEvent.click(sw("auto-suspend-toggle"));
    fireEvent.click(sw("low-resource-toggle"));
    expect(localStorage.getItem("brolt_auto_suspend_tray")).toBe("false");
    expect(localStorage.getItem("brolt_low_resource_mode")).toBe("true");
    expect(document.body.classList.contains("low-resource-mode")).toBe(true);
    expect(events).toEqual([
      ["brolt-auto-suspend-change", false],
      ["brolt-low-resource-change", true],
    ]);
    window.removeEventListener("brolt-auto-suspend-change", listen);
    window.removeEventListener("brolt-low-resource-change", listen);
  });
});

describe("service and updates", () => {
  it("an action shows its busy text, then the new status and its message; a failure loses its Error: prefix", async () => {
    let finish!: (v: unknown) => void;
    show(
      program({
        get_service_status: () => ({ is_installed: true, is_running: false, status_text: "Stopped" }),
        start_brolt_service: () => new Promise((r) => (finish = r)),
        install_brolt_service: () => Promise.reject("Error:   Elevation was declined"),
      }),
    );
    await loaded();
    await act(async () => fireEvent.click(sw("start-service-btn")));
    expect(sw("start-service-btn").textContent).toContain("Starting...");
    expect(sw("install-service-btn").disabled).toBe(true);
    await act(async () => finish({ is_installed: true, is_running: true, status_text: "Active" }));
    expect(screen.getByText("Brolt Background Service started successfully.")).toBeTruthy();
    expect(document.getElementById("restart-service-btn")).toBeTruthy();
    await act(async () => fireEvent.click(sw("install-service-btn")));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Elevation was declined"));
    expect(sw("install-service-btn").disabled).toBe(false);
  });

  it("the uninstaller runs only after the confirmation", async () => {
    show(program({ launch_uninstaller: () => Promise.reject("error: no uninstaller here") }));
    await loaded();
    fireEvent.click(sw("launch-uninstaller-btn"));
    fireEvent.click(within(screen.getByTestId("uninstall-confirm")).getByText("Cancel"));
    expect(fake.callsOf("launch_uninstaller")).toEqual([]);
    fireEvent.click(sw("launch-uninstaller-btn"));
    await act(async () => fireEvent.click(sw("confirm-launch-uninstaller-btn")));
    expect(fake.callsOf("launch_uninstaller")).toHaveLength(1);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("no uninstaller here"));
  });

  it("an update check offers the new version with its date; a failed staging says why", async () => {
    const update = {
      has_update: true,
      current_version: "1.4.2",
      latest_version: "1.5.0",
      pub_date: "2026-03-01T10:00:00Z",
      release_notes: "Faster usage view",
    };
    show(
      program({
        check_for_app_updates: () => update,
        stage_verified_update: () => Promise.reject("Error: bad signature"),
      }),
    );
    await loaded();
    await act(async () => fireEvent.click(sw("check-updates-btn")));
    await waitFor(() => expect(screen.getByText("New update available: v1.5.0")).toBeTruthy());
    expect(screen.getByText("Version 1.5.0 Available")).toBeTruthy();
    expect(screen.getByText("2026-03-01")).toBeTruthy();
    expect(screen.getByText("Faster usage view")).toBeTruthy();
    await act(async () => fireEvent.click(sw("apply-update-btn")));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("bad signature"));
    expect(sw("apply-update-btn").disabled).toBe(false);
  });

  it("an up-to-date check says so", async () => {
    show();
    await loaded();
    await act(async () => fireEvent.click(sw("check-updates-btn")));
    await waitFor(() => expect(screen.getByText("Brolt is up to date (v1.4.2).")).toBeTruthy());
    expect(document.getElementById("apply-update-btn")).toBeNull();
  });
});

describe("connection", () => {
  it("an unmetered line hides the plan and the delayer", async () => {
    show(program({ get_brolt_config: () => ({ quota_gb: 0, reset_day: 1, broadband_mode: "auto" }) }), services(open));
    await loaded();
    await waitFor(() => expect(screen.getByTestId("settings-unmetered")).toBeTruthy());
    expect(document.getElementById("smart-windows-update-delayer-toggle")).toBeNull();
    expect(screen.getByTestId("settings-policy").textContent).toContain("Unlimited — no quota limits applied");
  });

  it("the network category shows the connection group alone", async () => {
    show();
    await loaded();
    fireEvent.click(screen.getByText("Network"));
    expect(document.getElementById("smart-windows-update-delayer-toggle")).toBeTruthy();
    expect(document.getElementById("autostart-toggle")).toBeNull();
    expect(document.getElementById("telemetry-toggle")).toBeNull();
  });

  it("changing the location opens the picker on the detected place; the confirmed district is saved and shown", async () => {
    show(
      program({
        get_connection_meta: () => ({ district: "EG010101", isp: "TE Data", city: "Cairo" }),
        save_location_and_isp: () => null,
      }),
      services(capped, { backendClient: null }),
    );
    await loaded();
    await waitFor(() => expect(screen.getByTestId("settings-district").textContent).toBe("EG010101, Cairo"));
    fireEvent.click(screen.getByRole("button", { name: "Change Location" }));
    await waitFor(() => expect(screen.getByTestId("picked-district").textContent).toContain("EG010101"), {
      timeout: 15_000,
    });
    const list = screen.getByTestId("nearby-list") as HTMLSelectElement;
    await waitFor(() => expect([...list.options].map((o) => o.value)).toContain("EG010102"), { timeout: 15_000 });
    fireEvent.change(list, { target: { value: "EG010102" } });
    await waitFor(() => expect(screen.getByTestId("picked-district").textContent).toContain("EG010102"));
    const before = fake.callsOf("save_location_and_isp").length;
    fireEvent.click(screen.getByTestId("confirm-location"));
    await waitFor(() => expect(screen.queryByTestId("confirm-location")).toBeNull(), { timeout: 15_000 });
    // The recognised ISP and the lookup's country go with the district.
    expect(fake.callsOf("save_location_and_isp").slice(before)).toEqual([
      { district: "EG010102", isp: "WE", city: "Cairo", country: "EG" },
    ]);
    expect(screen.getByTestId("settings-district").textContent).toBe("المطرية · Cairo East");
    expect(saved).toHaveBeenCalled();
  });

  describe("mode, against the backend stand-in", () => {
    let backend: Backend;
    let client: SupabaseClient;
    let user: SignedInUser;

    beforeAll(async () => {
      backend = await startBackendStandIn();
      user = { id: backend.addUser({ email: "mona@example.test", password: "pw" }).id };
      client = createBackendClient(
        { backendUrl: backend.url, anonKey: backend.anonKey },
        { auth: { persistSession: false, autoRefreshToken: false, storageKey: "settings-test" } },
      )!;
      expect((await client.auth.signInWithPassword({ email: "mona@example.test", password: "pw" })).error).toBeNull();
    });
    afterAll(() => backend.close());

    const modeCommands = () =>
      program({ save_broadband_mode: (a) => a.mode, save_quota_plan: () => ({ broadband_mode: "unlimited" }) });

    it("Capped only opens the quota setup", async () => {
      show(program({ get_brolt_config: () => ({ quota_gb: 0, reset_day: 1, broadband_mode: "auto" }) }));
      await loaded();
      fireEvent.click(screen.getByRole("radio", { name: /Capped/ }));
      expect(quotaSetup).toHaveBeenCalledTimes(1);
      expect(screen.getByRole("radio", { name: /Capped/ }).getAttribute("aria-checked")).toBe("true");
      await act(async () => {});
      expect(fake.callsOf("save_broadband_mode")).toEqual([]);
      expect(fake.callsOf("save_quota_plan")).toEqual([]);
      expect(fake.emitted.filter((e) => e.event === "broadband-mode-changed")).toEqual([]);
    });

    it("Auto-detect saves the mode and removes only the user's manual override", async () => {
      backend.seed("isp_account_status", [
        { id: 1, user_id: user.id, source: "manual_override", isp: "WE" },
        { id: 2, user_id: user.id, source: "te_sync", isp: "WE" },
        { id: 3, user_id: "someone-else", source: "manual_override", isp: "Orange" },
      ]);
      show(modeCommands(), services(capped, { backendClient: client }), user, "manual_override");
      await loaded();
      expect(screen.getByText("Manual Override")).toBeTruthy();
      fireEvent.click(screen.getByRole("radio", { name: /Auto-detect/ }));
      await waitFor(() => expect(saved).toHaveBeenCalledTimes(1));
      expect(fake.callsOf("save_broadband_mode")).toEqual([{ mode: "auto" }]);
      expect(fake.emitted).toContainEqual({ event: "broadband-mode-changed", payload: "auto" });
      expect(backend.table("isp_account_status").map((r) => r.id)).toEqual([2, 3]);
      expect(screen.queryByText("Manual Override")).toBeNull();
    });

    it("Uncapped saves an unlimited plan and the user's override row", async () => {
      backend.seed("isp_account_status", []);
      show(modeCommands(), services(capped, { backendClient: client }), user);
      await loaded();
      fireEvent.click(screen.getByRole("radio", { name: /Uncapped/ }));
      await waitFor(() => expect(saved).toHaveBeenCalledTimes(1));
      expect(fake.callsOf("save_quota_plan")).toEqual([
        { isUnlimited: true, quotaGb: null, resetDay: null, startingUsedGb: null },
      ]);
      expect(fake.emitted).toContainEqual({ event: "broadband-mode-changed", payload: "unlimited" });
      expect(backend.table("isp_account_status")).toEqual([
        expect.objectContaining({
          user_id: user.id,
          isp: "WE",
          plan_name: "Uncapped Fiber",
          has_quota_cap: false,
          quota_gb: null,
          source: "manual_override",
        }),
      ]);
      expect(screen.getByTestId("settings-unmetered")).toBeTruthy();
    });

    it("signed out, the mode is still saved in the program; a failed save stops before the frame refresh", async () => {
      const posts = backend.requests.length;
      show(program({ save_broadband_mode: (a) => a.mode }), services(capped, { backendClient: client }), null);
      await loaded();
      fireEvent.click(screen.getByRole("radio", { name: /Auto-detect/ }));
      await waitFor(() => expect(saved).toHaveBeenCalledTimes(1));
      expect(backend.requests.length).toBe(posts);

      fake.commands.save_quota_plan = () => Promise.reject("Failed to save config: disk full");
      fireEvent.click(screen.getByRole("radio", { name: /Uncapped/ }));
      await waitFor(() =>
        expect(console.error).toHaveBeenCalledWith(
          "Failed to save broadband mode:",
          "Failed to save config: disk full",
        ),
      );
      expect(saved).toHaveBeenCalledTimes(1);
    });

    it("uploads the service log to the diagnostics bucket and shows its name", async () => {
      show(
        program({
          get_beta_consent_status: () => "2026-12-01T10:00:00Z",
          read_service_log_tail: () => "line one\nline two\n",
        }),
        services(capped, { backendClient: client }),
        user,
      );
      await loaded();
      await act(async () => fireEvent.click(screen.getByText("Upload Logs")));
      await waitFor(() => expect(screen.getByTestId("settings-last-upload")).toBeTruthy());
      const path = localStorage.getItem("brolt_last_log_upload_path")!;
      expect(path).toMatch(new RegExp(`^${user.id}/\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d-\\d{3}Z_service\\.log$`));
      expect(screen.getByTestId("settings-last-upload").textContent).toBe(`Uploaded: ${path}`);
      expect(backend.objects.get(`desktop-diagnostics/${path}`)).toEqual({
        type: "text/plain",
        body: "line one\nline two\n",
      });
      expect(fake.callsOf("read_service_log_tail")).toEqual([{ maxLines: 1500 }]);

      fake.commands.read_service_log_tail = () => "  \n";
      await act(async () => fireEvent.click(screen.getByText("Upload Logs")));
      await waitFor(() =>
        expect(screen.getByRole("alert").textContent).toMatch(/^No service log content found on disk/),
      );
      fake.commands.read_service_log_tail = () => Promise.reject("Permission denied");
      await act(async () => fireEvent.click(screen.getByText("Upload Logs")));
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Failed to upload diagnostic logs"));
      // Nothing leaves before the testing agreement is on record.
      fake.commands.get_beta_consent_status = () => null;
      fake.commands.read_service_log_tail = () => "line three\n";
      await act(async () => fireEvent.click(screen.getByText("Upload Logs")));
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(NO_CONSENT));
      expect(fake.callsOf("read_service_log_tail")).toHaveLength(3);
    });
  });
});
