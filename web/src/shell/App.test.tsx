import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLang } from "../i18n";
import ar from "../i18n/ar.json";
import en from "../i18n/en.json";
import { formatTime } from "../format/time";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../testing/fakeBridge";
import { settle, startOnFakeClock } from "../testing/pageStart";
import { quotaStatus } from "../testing/quotaStatus";
import { REFRESH_COMMANDS } from "../testing/refreshCommands";
import { App } from "./App";
import { REFRESH_MS, ShellProvider, useShell, type Shell } from "./ShellProvider";
import { signedOut, type ShellServices } from "./services";
import { takeJoinCode } from "../household/joinLink";

function services(over: Partial<ShellServices> = {}): ShellServices {
  return {
    recognizeIsp: () => null,
    resolveQuotaPolicy: () => ({ code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" }),
    lookupGeo: () => new Promise(() => {}),
    backend: null,
    auth: signedOut,
    ...over,
  };
}

// A program that answers the start sequence and an empty refresh.
function program(over: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  return {
    get_app_version: () => "1.0.0",
    get_brolt_config: () => ({ broadband_mode: null }),
    get_time_format: () => ({ uses_12_hour: false, format_string: "HH:mm" }),
    get_test_mode_status: () => false,
    get_beta_consent_status: () => "2026-01-01T00:00:00Z",
    check_for_app_updates: () => ({ has_update: false, latest_version: "1.0.0", current_version: "1.0.0" }),
    get_network_usage_totals: () => null,
    get_latency_history: () => [],
    get_speed_test_history: () => [],
    get_quota_and_pause_status: () => null,
    get_service_status: () => ({ is_installed: true, is_running: true, status_text: "Active" }),
    get_latest_outage_notification: () => null,
    get_connection_meta: () => null,
    get_downloader_stats: () => null,
    get_shield_addon_status: () => null,
    get_downloader_state: () => null,
    get_optimizer_audit: () => null,
    sync_smart_quota_renewal: () => null,
    save_location_and_isp: () => null,
    ...over,
  };
}

// Rendering the whole frame is slow on a loaded machine; the timers are fake.
vi.setConfig({ testTimeout: 30_000 });

let fake: FakeBridge;
let documentVisible = true;

function setDocumentVisible(v: boolean) {
  documentVisible = v;
}

const count = (cmd: string) => fake.callsOf(cmd).length;

beforeEach(() => {
  startOnFakeClock();
  documentVisible = true;
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (documentVisible ? "visible" : "hidden"));
  vi.spyOn(document, "hidden", "get").mockImplementation(() => !documentVisible);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  fake?.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.className = "";
});

describe("view choice", () => {
  it.each([
    { label: "main", search: "", view: "compact" },
    { label: "dashboard", search: "", view: "dashboard" },
    { label: "main", search: "?window=dashboard", view: "dashboard" },
    { label: "dashboard", search: "?window=main", view: "compact" },
    { label: "tray-preview", search: "", view: "compact" },
  ])("label $label with query '$search' shows the $view", async ({ label, search, view }) => {
    fake = installFakeBridge({ label, commands: program() });
    render(<App services={services()} search={search} />);
    await settle();
    expect(screen.queryByTestId("dashboard") !== null).toBe(view === "dashboard");
    expect(screen.queryByTestId("compact") !== null).toBe(view === "compact");
  });

  it("opens the asked tab; an empty tab event changes nothing; an unknown tab shows only the outage card", async () => {
    fake = installFakeBridge({
      label: "dashboard",
      commands: program({
        get_latest_outage_notification: () => ({
          id: 3,
          message: "Connection lost",
          issue_type: "Total Blackout",
          reported_at: 1_700_000_000,
          city: null,
          response_status: "SUCCESS",
          dismissed: false,
        }),
      }),
    });
    render(<App services={services()} search="?tab=quota" />);
    await settle();
    expect(screen.getByTestId("tab-quota")).toBeTruthy();
    await act(async () => fake.fire("set-active-tab", ""));
    expect(screen.getByTestId("tab-quota")).toBeTruthy();
    await act(async () => fake.fire("set-active-tab", "no-such-tab"));
    expect(screen.getByTestId("main-area").querySelector("[data-testid^='tab-']")).toBeNull();
    expect(screen.getByTestId("outage-card").textContent).toContain("Issue: Total Blackout • Location: Local Area");
    fireEvent.click(screen.getByText("Latency"));
    expect(screen.getByTestId("tab-latency")).toBeTruthy();
  });
});

describe("refresh and suspension", () => {
  it("refreshes at once and every 8 seconds while visible", async () => {
    // The dashboard: the widget asks for the download and the shield itself.
    fake = installFakeBridge({ label: "dashboard", commands: program() });
    render(<App services={services()} />);
    await settle();
    // The first refresh, and the one after the signed-out renewal sync.
    expect(REFRESH_COMMANDS.map(count)).toEqual(REFRESH_COMMANDS.map(() => 2));
    expect(fake.callsOf("sync_smart_quota_renewal")).toEqual([{ renewalDate: null }]);
    await settle(REFRESH_MS * 3);
    expect(count("get_network_usage_totals")).toBe(5);
    expect(fake.callsOf("sync_smart_quota_renewal")).toHaveLength(1);
  });

  it("a hidden dashboard with auto-suspend polls nothing until its window shows", async () => {
    fake = installFakeBridge({ label: "dashboard", visible: false, commands: program() });
    setDocumentVisible(false);
    render(<App services={services()} />);
    await settle(REFRESH_MS * 3);
    expect(screen.getByTestId("suspended")).toBeTruthy();
    expect(screen.queryByTestId("dashboard")).toBeNull();
    expect(count("get_network_usage_totals")).toBe(0);
    // The update check runs regardless.
    expect(count("check_for_app_updates")).toBe(1);

    fake.state.visible = true;
    await act(async () => fake.fire("window-visibility-change", true));
    await settle();
    expect(screen.getByTestId("dashboard")).toBeTruthy();
    expect(count("get_network_usage_totals")).toBe(2);
    await settle(REFRESH_MS);
    expect(count("get_network_usage_totals")).toBe(3);

    // Hidden again: the page empties and its refresh stops.
    fake.state.visible = false;
    await act(async () => fake.fire("window-visibility-change", false));
    await settle(REFRESH_MS * 4);
    expect(screen.getByTestId("suspended")).toBeTruthy();
    expect(count("get_network_usage_totals")).toBe(3);

    // Focus brings it back with a fresh refresh.
    await act(async () => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(screen.getByTestId("dashboard")).toBeTruthy();
    expect(count("get_network_usage_totals")).toBe(4);
  });

  it("a change of the other window does not blank a visible page", async () => {
    fake = installFakeBridge({ label: "dashboard", visible: true, commands: program() });
    render(<App services={services()} />);
    await settle();
    expect(screen.getByTestId("dashboard")).toBeTruthy();
    // The widget was closed to the tray: the event reaches this page too.
    await act(async () => fake.fire("window-visibility-change", false));
    await settle(REFRESH_MS);
    expect(screen.getByTestId("dashboard")).toBeTruthy();
    expect(count("get_network_usage_totals")).toBe(3);
  });

  it("with auto-suspend off, a hidden page keeps refreshing every 8 seconds", async () => {
    localStorage.setItem("brolt_auto_suspend_tray", "false");
    fake = installFakeBridge({ label: "dashboard", visible: false, commands: program() });
    setDocumentVisible(false);
    render(<App services={services()} />);
    await settle();
    await settle(REFRESH_MS * 2);
    expect(screen.getByTestId("dashboard")).toBeTruthy();
    expect(count("get_network_usage_totals")).toBe(4);
  });

  it("turning auto-suspend on from the settings empties a hidden page", async () => {
    localStorage.setItem("brolt_auto_suspend_tray", "false");
    fake = installFakeBridge({ label: "main", visible: false, commands: program() });
    setDocumentVisible(false);
    render(<App services={services()} search="?autostart=1" />);
    await settle();
    expect(screen.queryByTestId("suspended")).toBeNull();
    await act(async () => window.dispatchEvent(new CustomEvent("brolt-auto-suspend-change", { detail: true })));
    expect(screen.getByTestId("suspended")).toBeTruthy();
  });

  it("with every command failing the frame still renders, shows offline, and keeps refreshing", async () => {
    const failing = Object.fromEntries(
      Object.keys(program()).map((cmd) => [
        cmd,
        () => {
          throw `${cmd} failed`;
        },
      ]),
    );
    fake = installFakeBridge({ label: "dashboard", commands: failing });
    render(<App services={services()} />);
    await settle();
    expect(screen.getByTestId("service-state").textContent).toBe("Offline");
    expect(screen.getByTestId("connection-plate").textContent).toContain("Service not installed");
    // No version is made up while the program does not say it.
    expect(screen.getByTestId("version").textContent).toBe("");
    expect(count("get_service_status")).toBe(2);
    await settle(REFRESH_MS * 2);
    expect(count("get_service_status")).toBe(4);
    expect(screen.getByTestId("dashboard")).toBeTruthy();
  });

  it("shows the service state by running and installed", async () => {
    let status = { is_installed: true, is_running: false, status_text: "Stopped" };
    fake = installFakeBridge({ label: "dashboard", commands: program({ get_service_status: () => status }) });
    render(<App services={services()} />);
    await settle();
    expect(screen.getByTestId("service-state").textContent).toBe("Stopped");
    status = { is_installed: true, is_running: true, status_text: "Active" };
    await settle(REFRESH_MS);
    expect(screen.getByTestId("service-state").textContent).toBe("Monitoring");
    expect(screen.getByTestId("connection-plate").textContent).toContain("Tracking usage");
  });

  it("reads the optimizer audit every minute while the overview is open", async () => {
    fake = installFakeBridge({ label: "dashboard", commands: program() });
    render(<App services={services()} />);
    await settle();
    expect(count("get_optimizer_audit")).toBe(1);
    await settle(60_000);
    expect(count("get_optimizer_audit")).toBe(2);
    fireEvent.click(screen.getByText("Usage"));
    await settle(120_000);
    expect(count("get_optimizer_audit")).toBe(2);
  });
});

describe("start sequence", () => {
  it("saves the detected ISP and city, with the stored district", async () => {
    localStorage.setItem("broltSelectedDistrict", "EG0101");
    fake = installFakeBridge({ label: "main", commands: program() });
    const geo = services({
      lookupGeo: async () => ({
        countryCode: "EG",
        isp: "TE Data",
        org: "Telecom Egypt",
        as: "AS8452",
        city: "Detected City",
        policy: { code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" },
      }),
      recognizeIsp: (isp, as, org, hint) =>
        isp === "TE Data" && as === "AS8452" && org === "Telecom Egypt" && hint === "EG" ? "WE (Telecom Egypt)" : null,
    });
    render(<App services={geo} />);
    await settle();
    expect(fake.callsOf("save_location_and_isp")).toEqual([
      { district: "EG0101", isp: "WE (Telecom Egypt)", city: null },
    ]);
  });

  it("sends nothing when the geo answer names no provider", async () => {
    fake = installFakeBridge({ label: "main", commands: program() });
    const geo = services({
      lookupGeo: async () => ({
        isp: "Auto-detected ISP",
        org: "",
        as: null,
        city: "Cairo",
        policy: { code: "EG", name: "Egypt", hasQuotaCap: true, quotaPolicy: "Capped" },
      }),
    });
    render(<App services={geo} />);
    await settle();
    expect(fake.callsOf("save_location_and_isp")).toEqual([]);
  });

  it.each([
    { stored: null, dismissed: null, badge: false },
    { stored: "1.0.0", dismissed: null, badge: false },
    { stored: "0.9.0", dismissed: null, badge: true },
    { stored: "0.9.0", dismissed: "1.0.0", badge: false },
  ])(
    "recently updated: last seen $stored, dismissed $dismissed → badge $badge",
    async ({ stored, dismissed, badge }) => {
      if (stored) localStorage.setItem("brolt_last_seen_version", stored);
      if (dismissed) localStorage.setItem("brolt_dismissed_update_badge", dismissed);
      fake = installFakeBridge({ label: "dashboard", commands: program() });
      render(<App services={services()} />);
      await settle();
      expect(screen.queryByText("Updated") !== null).toBe(badge);
      expect(screen.queryByTestId("updated-banner") !== null).toBe(badge);
      expect(localStorage.getItem("brolt_last_seen_version")).toBe("1.0.0");
      if (badge) {
        fireEvent.click(screen.getByText("Dismiss"));
        expect(screen.queryByTestId("updated-banner")).toBeNull();
        expect(localStorage.getItem("brolt_dismissed_update_badge")).toBe("1.0.0");
      }
    },
  );

  it("checks for updates every 30 minutes, or every 5 s with fast_poll, and applies one", async () => {
    let stage: CommandHandler = () => {
      throw "signature mismatch";
    };
    fake = installFakeBridge({
      label: "dashboard",
      commands: program({
        check_for_app_updates: () => ({
          has_update: true,
          latest_version: "1.2.0",
          current_version: "1.0.0",
          release_notes: "Faster",
          pub_date: null,
        }),
        stage_verified_update: (a) => stage(a),
      }),
    });
    render(<App services={services()} search="?fast_poll=1" />);
    await settle(10_000);
    expect(count("check_for_app_updates")).toBe(3);
    expect(screen.getByTestId("update-banner").textContent).toContain("Brolt v1.2.0 is ready to install— Faster");
    fireEvent.click(screen.getByText("v1.2.0 ready · Restart"));
    await settle();
    expect(count("stage_verified_update")).toBe(1);
    expect(console.error).toHaveBeenCalledWith("Failed to stage verified update:", "signature mismatch");
    // Staging is off again: the button can be pressed once more.
    stage = () => new Promise(() => {});
    fireEvent.click(screen.getByText("Restart to apply"));
    await settle();
    expect(screen.getAllByText("Updating…").length).toBe(2);
  });
});

describe("prompts", () => {
  let shell: Shell;
  function Probe() {
    shell = useShell();
    return null;
  }
  // The frame with nothing drawn in it: the tests read its state.
  function showFrame(over = services()) {
    render(
      <ShellProvider services={over}>
        <Probe />
      </ShellProvider>,
    );
  }
  // A status whose plan is not set up yet.
  const noPlan = () => ({
    monthly_quota_bytes: 0,
    used_bytes: 0,
    projected_bytes: 0,
    config: { quota_setup_completed: false, broadband_mode: null },
  });

  it.each([
    { answer: () => null, open: true },
    { answer: () => "", open: true },
    {
      answer: () => {
        throw "unreadable";
      },
      open: true,
    },
    { answer: () => "2026-01-01T00:00:00Z", open: false },
  ])("asks for consent unless it is recorded (%#)", async ({ answer, open }) => {
    fake = installFakeBridge({ label: "main", commands: program({ get_beta_consent_status: answer }) });
    showFrame();
    await settle();
    expect(shell.dialogs.consent).toBe(open);
  });

  it("opens the quota set-up once, when the status and the policy are known and no plan is set", async () => {
    localStorage.setItem("brolt_detected_country_code", "EG");
    const status = noPlan();
    let used = 0;
    fake = installFakeBridge({
      label: "dashboard",
      commands: program({ get_quota_and_pause_status: () => ({ ...status, used_bytes: used }) }),
    });
    showFrame();
    await settle();
    expect(shell.derived.quotaSetupRequired).toBe(true);
    expect(shell.dialogs.quotaSetup).toBe(true);
    act(() => shell.closeDialog("quotaSetup"));
    used = 5;
    await settle(REFRESH_MS);
    expect(shell.data.quota?.used_bytes).toBe(5);
    expect(shell.dialogs.quotaSetup).toBe(false);
  });

  it("asks for the testing agreement before the quota set-up", async () => {
    localStorage.setItem("brolt_detected_country_code", "EG");
    const status = noPlan();
    fake = installFakeBridge({
      label: "dashboard",
      commands: program({ get_beta_consent_status: () => null, get_quota_and_pause_status: () => status }),
    });
    showFrame();
    await settle();
    expect(shell.derived.quotaSetupRequired).toBe(true);
    expect([shell.dialogs.consent, shell.dialogs.quotaSetup]).toEqual([true, false]);
    act(() => shell.closeDialog("consent"));
    await settle();
    expect([shell.dialogs.consent, shell.dialogs.quotaSetup]).toEqual([false, true]);
  });

  it("asks for the agreement when its window is shown, and only while it is unanswered", async () => {
    let recorded: string | null = null;
    fake = installFakeBridge({
      label: "dashboard",
      visible: false,
      commands: program({ get_beta_consent_status: () => recorded }),
    });
    setDocumentVisible(false);
    showFrame();
    await settle();
    // Hidden since the program started: nothing is asked yet.
    expect(count("get_beta_consent_status")).toBe(0);

    const show = async () => {
      fake.state.visible = true;
      await act(async () => fake.fire("window-visibility-change", true));
      await settle();
    };
    const hide = async () => {
      fake.state.visible = false;
      await act(async () => fake.fire("window-visibility-change", false));
      await settle();
    };
    await show();
    expect(shell.dialogs.consent).toBe(true);

    // Accepted in the other window: the next showing finds it and closes the question.
    await hide();
    recorded = "2026-01-01T00:00:00Z";
    await show();
    expect(shell.dialogs.consent).toBe(false);
    expect(count("get_beta_consent_status")).toBe(2);
    // Answered: later showings do not ask again.
    await hide();
    await show();
    expect(count("get_beta_consent_status")).toBe(2);
  });

  it("reads the agreement again when its shown window gets the focus while the question is open", async () => {
    let recorded: string | null = null;
    fake = installFakeBridge({ label: "main", commands: program({ get_beta_consent_status: () => recorded }) });
    showFrame();
    await settle();
    expect(shell.dialogs.consent).toBe(true);
    recorded = "2026-01-01T00:00:00Z";
    await act(async () => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(shell.dialogs.consent).toBe(false);
  });

  it.each([
    { label: "dashboard", tab: "household", opened: [] },
    { label: "main", tab: "overview", opened: [{ tab: "household" }] },
  ])(
    "a household invite link in the $label window opens the household tab with its code",
    async ({ label, tab, opened }) => {
      fake = installFakeBridge({ label, commands: program({ open_dashboard_window: () => null }) });
      showFrame();
      await settle();
      expect(shell.activeTab).toBe("overview");
      act(() => {
        window.dispatchEvent(new CustomEvent("broltOpenJoinHousehold", { detail: { code: "BROLT-K7X9Q2" } }));
      });
      await settle();
      expect(shell.activeTab).toBe(tab);
      expect(fake.callsOf("open_dashboard_window")).toEqual(opened);
      // The dashboard keeps the code for the tab; the widget leaves it to the dashboard's own page.
      expect(takeJoinCode()).toBe(label === "dashboard" ? "BROLT-K7X9Q2" : null);
    },
  );

  it("does not prompt where the country's plans are unlimited", async () => {
    const status = noPlan();
    fake = installFakeBridge({ label: "dashboard", commands: program({ get_quota_and_pause_status: () => status }) });
    const de = services({
      lookupGeo: async () => ({
        countryCode: "DE",
        isp: null,
        org: null,
        as: null,
        city: null,
        policy: { code: "DE", name: "Germany", hasQuotaCap: false, quotaPolicy: "Unlimited" },
      }),
    });
    showFrame(de);
    await settle();
    expect(shell.policy?.code).toBe("DE");
    expect(shell.derived.unlimited).toBe(true);
    expect(shell.dialogs.quotaSetup).toBe(false);
  });

  it("runs one manual speed test at a time and keeps its result", async () => {
    let finish: (v: unknown) => void = () => {};
    fake = installFakeBridge({
      label: "main",
      commands: program({ trigger_manual_speed_test: () => new Promise((r) => (finish = r)) }),
    });
    showFrame();
    await settle();
    const refreshes = count("get_network_usage_totals");
    act(() => void shell.runSpeedTest());
    act(() => void shell.runSpeedTest());
    await settle();
    expect(shell.manualTestRunning).toBe(true);
    expect(count("trigger_manual_speed_test")).toBe(1);
    await act(async () => finish({ download_mbps: 88, upload_mbps: 9, ping_ms: 12, jitter_ms: 1, status: "none" }));
    await settle();
    expect(shell.manualTestRunning).toBe(false);
    expect(shell.derived.downloadMbps).toBe(88);
    expect(count("get_network_usage_totals")).toBe(refreshes + 1);
  });

  it("follows the page's and the program's settings events", async () => {
    localStorage.setItem("brolt_low_resource_mode", "true");
    fake = installFakeBridge({ label: "main", commands: program() });
    showFrame();
    await settle();
    expect(document.body.classList.contains("low-resource-mode")).toBe(true);
    localStorage.setItem("brolt_low_resource_mode", "false");
    await act(async () => window.dispatchEvent(new Event("brolt-low-resource-change")));
    expect(document.body.classList.contains("low-resource-mode")).toBe(false);

    await act(async () => fake.fire("broadband-mode-changed", "unlimited"));
    expect(shell.broadbandMode).toBe("unlimited");
    expect(shell.derived.unlimited).toBe(true);
    await act(async () => fake.fire("broadband-mode-changed", ""));
    expect(shell.broadbandMode).toBe("unlimited");

    await act(async () => window.dispatchEvent(new CustomEvent("set-window-label", { detail: "dashboard" })));
    expect(shell.isDashboard).toBe(true);
    await act(async () => window.dispatchEvent(new CustomEvent("set-window-label", { detail: "" })));
    expect(shell.label).toBe("dashboard");
  });

  it("takes a plan saved in the other window at once, and tells the other window of its own", async () => {
    fake = installFakeBridge({ label: "main", commands: program() });
    showFrame();
    await settle();
    const before = count("get_quota_and_pause_status");
    await act(async () => fake.fire("quota-plan-saved", "main"));
    expect(count("get_quota_and_pause_status")).toBe(before);
    await act(async () => fake.fire("quota-plan-saved", "dashboard"));
    expect(count("get_quota_and_pause_status")).toBe(before + 1);
    // Its own word comes back to it too, and is not taken twice.
    await act(async () => shell.planSaved());
    expect(fake.emitted).toEqual([{ event: "quota-plan-saved", payload: "main" }]);
    expect(count("get_quota_and_pause_status")).toBe(before + 2);
  });

  it("dismisses the outage notice by its id", async () => {
    fake = installFakeBridge({
      label: "dashboard",
      commands: program({
        get_latest_outage_notification: () => ({
          id: 9,
          message: "Down",
          issue_type: "Packet Loss",
          reported_at: 1,
          city: "Giza",
          dismissed: false,
        }),
        dismiss_outage_notification: () => null,
      }),
    });
    showFrame();
    await settle();
    expect(shell.data.outage?.id).toBe(9);
    await act(async () => shell.dismissOutage());
    expect(fake.callsOf("dismiss_outage_notification")).toEqual([{ notificationId: 9 }]);
    expect(shell.data.outage).toBeNull();
  });
});

describe("usage figures that cannot be read", () => {
  const GIB = 2 ** 30;
  // The 140 GB plan, renewing on the 5th.
  const plan = { ...quotaStatus().config, reset_day: 5 };
  const unreadable = (message: string) => () => {
    throw message;
  };
  const damaged = {
    get_network_usage_totals: unreadable("Failed to query usage totals: database disk image is malformed"),
    get_quota_and_pause_status: unreadable("Failed to query cycle usage: database disk image is malformed"),
    get_brolt_config: () => plan,
  };
  const text = (id: string) => screen.getByTestId(id).textContent;

  it("the dashboard shows the saved plan, a dash for every figure, and asks for no set-up", async () => {
    localStorage.setItem("brolt_detected_country_code", "EG");
    fake = installFakeBridge({ label: "dashboard", commands: program(damaged) });
    render(<App services={services()} />);
    await settle();
    expect(screen.queryByTestId("quota-setup")).toBeNull();
    expect(text("usage-read-error")).toContain(en.usage.readErrorNoneDesc);
    expect(text("usage-read-error")).not.toContain(en.usage.readErrorDesc);
    expect(text("ov-quota-main")).toBe("— GB remaining");
    expect(text("ov-quota-used")).toBe("— of 140 GB used (—%) · Resets on day 5 of each month");
    expect(text("ov-today")).toBe("—");
    expect(text("sc-quota")).toContain("—of 140 GB");

    await act(async () => fake.fire("set-active-tab", "quota"));
    const quotaTab = text("tab-quota");
    expect(text("quota-remaining")).toBe("— GB");
    expect(text("quota-reset-day")).toContain("Resets on day 5 of each month");
    expect(quotaTab).toContain("— GB remaining of 140 GB (—% used)");
    expect(text("quota-forecast")).toBe("—");
    expect(screen.getByTestId("delayer-stage").dataset.stage).toBe("unknown");
    expect(text("feature-updates")).toBe("—");
    // Whether a pause holds is not known either: no pause's days are shown.
    expect(screen.queryByTestId("pause-timeline")).toBeNull();
    for (const invented of ["0.0 GB", "Over pace", "Window Open", "Set up your data plan"]) {
      expect(quotaTab).not.toContain(invented);
    }

    await act(async () => fake.fire("set-active-tab", "usage"));
    expect(text("us-resets")).toBe("Resets on day 5 of each month");
    expect(text("us-cycle-used")).toBe("— / 140 GB (—%)");
    expect(text("us-today")).not.toMatch(/\d/);
    expect(text("us-frame-total")).toContain("—");
    expect(text("us-unread")).toBe(en.usage.readErrorTitle);

    // Editing starts from the saved plan, not from blank fields.
    fireEvent.click(screen.getByText(en.usage.adjustCycle));
    fireEvent.click(screen.getByRole("tab", { name: en.quotaSetup.tabManualPlan }));
    expect(screen.getByPlaceholderText("Day of month (e.g. 1, 15)")).toHaveProperty("value", "5");
    expect(screen.getByPlaceholderText(en.quotaSetup.allowancePlaceholder)).toHaveProperty("value", "140");
  });

  it("the widget shows the plan's size and renewal day with dashes", async () => {
    fake = installFakeBridge({ label: "main", commands: program(damaged) });
    render(<App services={services()} />);
    await settle();
    expect(text("cv-quota")).toBe("— GB left— of 140 GB used (—%)Resets on day 5 of each month");
    expect(text("compact")).not.toContain(en.compact.planNotConfigured);
    expect(text("compact")).not.toMatch(/\b0 B\b|0\.0 GB/);
  });

  it("says the figures shown are the last ones read only once some were read", async () => {
    let broken = false;
    const status = { used_bytes: 40 * GIB, projected_bytes: 0, monthly_quota_bytes: 140 * GIB, config: plan };
    const usage = { today_bytes: 1536, today_sent: 0, today_received: 1536, top_processes: [] };
    fake = installFakeBridge({
      label: "dashboard",
      commands: program({
        ...damaged,
        get_quota_and_pause_status: () => (broken ? damaged.get_quota_and_pause_status() : status),
        get_network_usage_totals: () => (broken ? damaged.get_network_usage_totals() : usage),
      }),
    });
    render(<App services={services()} />);
    await settle();
    expect(screen.queryByTestId("usage-read-error")).toBeNull();
    broken = true;
    await settle(REFRESH_MS);
    expect(text("usage-read-error")).toContain(en.usage.readErrorDesc);
    expect(text("ov-quota-main")).toBe("100.0 GB remaining");
    expect(text("ov-today")).toBe("1.5 KB");
  });
});

describe("window buttons", () => {
  it("minimizes through the window, else through the command", async () => {
    fake = installFakeBridge({
      label: "dashboard",
      commands: program({ minimize_window: () => null, hide_window: () => null }),
    });
    render(<App services={services()} />);
    await settle();
    fireEvent.click(screen.getByTitle("Minimize"));
    await settle();
    expect(fake.windowOps).toEqual(["minimize"]);
    expect(fake.callsOf("minimize_window")).toEqual([]);

    fake.api.getCurrentWindow().hide = () => Promise.reject("not allowed");
    fireEvent.click(screen.getByTitle("Close to tray"));
    await settle();
    expect(fake.callsOf("hide_window")).toEqual([{ window: "dashboard" }]);
    expect(console.warn).toHaveBeenCalledWith("Failed to close dashboard window via webviewWindow:", "not allowed");
  });
});

describe("the outage notice", () => {
  const SENT = "Looks like your internet may be down — reported it anonymously to help others nearby.";
  const AT = 1_700_000_000;
  // Each status a report of its own, as the service writes them.
  const notice = (id: number, response_status: string) => ({
    id,
    device_id: "d1",
    isp: "TE Data",
    city: "Giza",
    district: null,
    issue_type: "Total Blackout",
    reported_at: AT,
    formatted_time: "",
    response_status,
    dismissed: false,
    message: SENT,
  });

  it.each([
    { window: "dashboard", card: "outage-card" },
    { window: "main", card: "cv-outage" },
  ])("in the $window window says reported only when the report was delivered", async ({ window, card }) => {
    let answer = notice(1, "SUCCESS");
    fake = installFakeBridge({ label: window, commands: program({ get_latest_outage_notification: () => answer }) });
    render(<App services={services()} />);
    await settle();
    const text = () => screen.getByTestId(card).textContent;
    const time = formatTime(AT);
    expect(text()).toContain(SENT);
    if (window === "dashboard")
      expect(text()).toContain(`Auto-reported at ${time} • Issue: Total Blackout • Location: Giza`);

    // Offline, the service stored the attempt without sending it.
    answer = notice(2, "ERR: Resolving timed out after 5000 milliseconds");
    await settle(REFRESH_MS);
    expect(text()).toContain(en.common.outageNotReported);
    expect(text()).not.toMatch(/reported it|Auto-reported/);
    if (window === "dashboard")
      expect(text()).toContain(
        `Detected at \u2068${time}\u2069 • Issue: \u2068Total Blackout\u2069 • Location: \u2068Giza\u2069`,
      );
    await act(async () => setLang("ar"));
    expect(text()).toContain(ar.common.outageNotReported);
    expect(text()).not.toContain(SENT);
    if (window === "dashboard")
      expect(text()).toContain(
        `رُصد في \u2068${time}\u2069 • المشكلة: \u2068Total Blackout\u2069 • الموقع: \u2068Giza\u2069`,
      );

    // Delivered, the service's own words stay, in Arabic too; a retraction
    // withdraws a report that was delivered.
    answer = notice(3, "RETRACTED");
    await settle(REFRESH_MS);
    expect(text()).toContain(SENT);
  });
});

describe("language", () => {
  it("mirrors the dashboard in Arabic and switches back", async () => {
    fake = installFakeBridge({ label: "dashboard", commands: program() });
    render(<App services={services()} />);
    await settle();
    expect(screen.getByTestId("dashboard").getAttribute("dir")).toBe("ltr");
    await act(async () => setLang("ar"));
    expect(screen.getByTestId("dashboard").getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.dir).toBe("rtl");
    expect(screen.getByText("نظرة عامة", { selector: ".nav-item span" })).toBeTruthy();
    expect(screen.getByTestId("service-state").textContent).toBe("المراقبة تعمل");
    // The other window's choice arrives as the program's event.
    await act(async () => fake.fire("brolt-lang-change", "en"));
    expect(screen.getByTestId("dashboard").getAttribute("dir")).toBe("ltr");
  });
});
