import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShieldAutotuneResult, ShieldProbeResult, ShieldStatus } from "../../bridge/records";
import { setLang } from "../../i18n";
import { bidiFindings } from "../../testing/bidiScan";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { settle, startOnFakeClock } from "../../testing/pageStart";
import { ShieldTab } from "./ShieldTab";
import { DEFAULT_STATUS, POLL_MS } from "./shieldModel";
import { BLOCKED_NOTICE } from "./useShield";
import { KEYS } from "../../storage/storage";

const HOSTS = ["www.roblox.com", "tr.rbxcdn.com", "setup.rbxcdn.com", "discord.com"];

function status(over: Partial<ShieldStatus> = {}): ShieldStatus {
  return {
    ...DEFAULT_STATUS,
    active_profile: null,
    active_profile_name: null,
    isp_detected: "Telecom Egypt",
    country_detected: "EG",
    ...over,
  };
}

function probe(i: number, reachable: boolean, latency = 40): ShieldProbeResult {
  const names = ["Roblox Web Portal", "Roblox Image/Thumbnail CDN", "Roblox Client CDN", "Discord Gateway"];
  return {
    target: `https://${HOSTS[i]}`,
    service_name: names[i],
    reachable,
    latency_ms: reachable ? latency : null,
    status_code: reachable ? 200 : null,
    error: reachable ? null : "Middlebox injected TCP RST",
  };
}

// An add-on whose state the commands change, as the real one does.
function addon(initial: ShieldStatus, over: Record<string, CommandHandler> = {}) {
  let current = initial;
  const commands: Record<string, CommandHandler> = {
    get_shield_addon_status: () => current,
    get_shield_autostart_status: () => false,
    start_shield_addon: (a) =>
      (current = { ...current, running: true, active_profile: (a.profileId as string) ?? null }),
    stop_shield_addon: () => (current = { ...current, running: false }),
    switch_shield_profile: (a) => (current = { ...current, active_profile: a.profileId as string }),
    set_shield_watchdog: (a) => (current = { ...current, watchdog_enabled: a.enabled as boolean }),
    ...over,
  };
  return { commands, set: (s: ShieldStatus) => (current = s) };
}

// Renders are slow on a loaded machine; the timers are fake.
vi.setConfig({ testTimeout: 30_000 });

let fake: FakeBridge;
let hidden = false;

beforeEach(() => {
  startOnFakeClock();
  hidden = false;
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(window, "alert").mockImplementation(() => {});
});

afterEach(() => {
  fake?.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("status", () => {
  it("starts from the remembered status, then polls every 4 seconds while the page is shown", async () => {
    localStorage.setItem(
      KEYS.shieldLastStatus,
      JSON.stringify(status({ running: true, active_profile_name: "Remembered" })),
    );
    fake = installFakeBridge({ commands: addon(status({ active_profile_name: "Fresh" })).commands });
    render(<ShieldTab />);
    expect(screen.getByTestId("shield-active-profile").textContent).toBe("Remembered");
    expect(screen.getByTestId("shield-state").textContent).toBe("CHECKING STATUS...");
    await settle();
    expect(screen.getByTestId("shield-state").textContent).toBe("SHIELD IS OFF · READY");
    expect(screen.getByTestId("shield-active-profile").textContent).toBe("Fresh");
    expect(JSON.parse(localStorage.getItem(KEYS.shieldLastStatus)!).active_profile_name).toBe("Fresh");

    await settle(POLL_MS * 2);
    expect(fake.callsOf("get_shield_addon_status")).toHaveLength(3);
    hidden = true;
    await settle(POLL_MS * 3);
    expect(fake.callsOf("get_shield_addon_status")).toHaveLength(3);
  });

  it("a failed first read still ends the loading state; an uninstalled add-on shows the install view", async () => {
    fake = installFakeBridge({ commands: { get_shield_addon_status: () => Promise.reject("boom") } });
    render(<ShieldTab />);
    await settle();
    expect(screen.getByTestId("shield-state").textContent).toBe("SHIELD IS OFF · READY");
    expect(console.error).toHaveBeenCalledWith("Failed to get shield addon status:", "boom");

    fake.commands.get_shield_addon_status = () => status({ installed: false });
    await settle(POLL_MS);
    expect(screen.getByTestId("shield-install-view")).toBeTruthy();
  });

  it("shows uptime and heals of a running add-on, and offers Direct Fast after heals on the first profile", async () => {
    const now = 1_800_000_000;
    vi.setSystemTime(now * 1000);
    fake = installFakeBridge({
      commands: addon(
        status({
          running: true,
          active_profile: "tr-superonline",
          uptime_seconds: 3725,
          auto_heals_count: 2,
          last_auto_heal_at: now - 125,
        }),
      ).commands,
    });
    render(<ShieldTab />);
    await settle();
    expect(screen.getByText("Watchdog Active · 1h 2m 5s")).toBeTruthy();
    expect(screen.getByText("Healed 2x (2m ago)")).toBeTruthy();
    expect(screen.getByText("HEALED 2x")).toBeTruthy();
    fireEvent.click(screen.getByText("Switch to Direct Fast"));
    await settle();
    expect(fake.callsOf("switch_shield_profile")).toEqual([{ profileId: "tr-superonline-2" }]);
  });
});

describe("controls", () => {
  it("a profile chosen while off is sent only with the next start; while on it switches at once", async () => {
    const shield = addon(status({ active_profile: "universal" }));
    fake = installFakeBridge({ commands: shield.commands });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByText("Customize"));
    expect(screen.getByRole("button", { pressed: true }).getAttribute("data-profile")).toBe("universal");
    fireEvent.click(screen.getByText("Egypt & Regional (WE)"));
    // Polls that repeat the stopped add-on's profile keep the choice, even
    // after one that found no add-on to answer.
    await settle(POLL_MS * 2);
    shield.set(status());
    await settle(POLL_MS);
    shield.set(status({ active_profile: "universal" }));
    await settle(POLL_MS);
    expect(fake.callsOf("switch_shield_profile")).toEqual([]);

    fireEvent.click(screen.getByTestId("shield-toggle"));
    await settle();
    expect(fake.callsOf("start_shield_addon")).toEqual([{ profileId: "eg-we" }]);
    expect(screen.getByTestId("shield-notice").textContent).toBe("Shield Activated — Discord & games unblocked.");
    expect(screen.getByTestId("shield-state").textContent).toBe("SHIELD IS ON · NORMAL PING");

    fireEvent.click(screen.getByText("Universal Shield (Global)"));
    await settle();
    expect(fake.callsOf("switch_shield_profile")).toEqual([{ profileId: "universal" }]);
    await settle(3_500);
    expect(screen.queryByTestId("shield-notice")).toBeNull();
  });

  it.each([
    {
      name: "start",
      running: false,
      command: "start_shield_addon",
      alert: "Shield toggle failed: Brolt Shield addon is not installed. Please install it first.",
    },
    { name: "stop", running: true, command: "stop_shield_addon", alert: "Shield toggle failed: gone" },
  ])("a failed $name alerts with the program's text and polls again", async ({ running, command, alert }) => {
    const error =
      command === "start_shield_addon" ? "Brolt Shield addon is not installed. Please install it first." : "gone";
    fake = installFakeBridge({
      commands: addon(status({ running }), { [command]: () => Promise.reject(error) }).commands,
    });
    render(<ShieldTab />);
    await settle();
    const polls = fake.callsOf("get_shield_addon_status").length;
    fireEvent.click(screen.getByTestId("shield-toggle"));
    await settle();
    expect(window.alert).toHaveBeenCalledWith(alert);
    expect(fake.callsOf("get_shield_addon_status").length).toBe(polls + 1);
    expect((screen.getByTestId("shield-toggle") as HTMLButtonElement).disabled).toBe(false);
  });

  it("start with Windows shows the answer, and a failure puts the flag back", async () => {
    let task = false;
    fake = installFakeBridge({
      commands: addon(status(), {
        get_shield_autostart_status: () => task,
        set_shield_autostart: (a) => (task = a.enabled as boolean),
      }).commands,
    });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByTestId("shield-autostart"));
    await settle();
    expect(fake.callsOf("set_shield_autostart")).toEqual([{ enabled: true, profileId: "tr-superonline" }]);
    expect(screen.getByTestId("shield-autostart-tile").textContent).toBe("On");
    expect(screen.getByTestId("shield-notice").textContent).toContain("Start on Boot is ON");

    fake.commands.set_shield_autostart = () => Promise.reject("Access is denied.");
    fireEvent.click(screen.getByTestId("shield-autostart"));
    // Shown at once, before the answer.
    expect(screen.getByTestId("shield-autostart-tile").textContent).toBe("Off");
    await settle();
    expect(screen.getByTestId("shield-autostart-tile").textContent).toBe("On");
    expect(window.alert).toHaveBeenCalledWith("Failed to toggle autostart: Access is denied.");
  });

  it("the watchdog is switched to the opposite of the status", async () => {
    fake = installFakeBridge({ commands: addon(status({ running: true })).commands });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByTestId("shield-watchdog"));
    await settle();
    expect(fake.callsOf("set_shield_watchdog")).toEqual([{ enabled: false }]);
    expect(screen.getByText("Enable Watchdog")).toBeTruthy();
    expect(screen.getByTestId("shield-notice").textContent).toBe("Auto-Healing Watchdog is OFF.");
  });
});

describe("reachability and auto-tune", () => {
  it.each([
    { running: true, notice: true },
    { running: false, notice: false },
  ])("all targets blocked shows the notice only while running ($running)", async ({ running, notice }) => {
    fake = installFakeBridge({
      commands: addon(status({ running }), { test_shield_probe: () => [0, 1, 2, 3].map((i) => probe(i, false)) })
        .commands,
    });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByText("Check Status"));
    await settle();
    expect(screen.queryByTestId("shield-blocked")?.textContent?.includes(BLOCKED_NOTICE) ?? false).toBe(notice);
    expect(screen.getByTestId("shield-services").textContent).toContain("Blocked");
  });

  it("service rows find their results by URL", async () => {
    fake = installFakeBridge({
      commands: addon(status({ running: true }), {
        // Answered out of order, one row missing.
        test_shield_probe: () => [probe(3, true, 31), probe(0, false)],
      }).commands,
    });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByText("Check Status"));
    await settle();
    const rows = [...screen.getByTestId("shield-services").querySelectorAll("li")].map((li) => li.textContent);
    expect(rows).toEqual([
      "Roblox Webwww.roblox.comBlocked",
      "Avatars & Iconstr.rbxcdn.comReady",
      "Roblox CDNsetup.rbxcdn.comReady",
      "Discord & Voicediscord.com31 ms",
    ]);
    expect(screen.queryByTestId("shield-blocked")).toBeNull();
  });

  it("auto-tune shows every candidate, selects the best and takes its status and probes", async () => {
    const result: ShieldAutotuneResult = {
      best_profile_id: "universal",
      best_profile_name: "Universal DPI Shield (Global)",
      candidate_scores: [
        {
          profile_id: "eg-we",
          profile_name: "Telecom Egypt / WE (Egypt)",
          reachable_count: 0,
          total_count: 4,
          avg_latency_ms: 999,
          status: "BLOCKED",
          probes: [0, 1, 2, 3].map((i) => probe(i, false)),
        },
        {
          profile_id: "universal",
          profile_name: "Universal DPI Shield (Global)",
          reachable_count: 4,
          total_count: 4,
          avg_latency_ms: 899,
          status: "BEST_MATCH",
          probes: [0, 1, 2, 3].map((i) => probe(i, true, 899)),
        },
      ],
      active_status: status({
        running: true,
        active_profile: "universal",
        active_profile_name: "Universal DPI Shield (Global)",
      }),
    };
    const add = addon(status(), { autotune_shield_addon: () => result });
    fake = installFakeBridge({ commands: add.commands });
    render(<ShieldTab />);
    await settle();
    add.set(result.active_status);
    fireEvent.click(screen.getByTitle(/Automatically tests available profiles/));
    await settle();
    const box = screen.getByTestId("shield-autotune-result");
    expect(box.textContent).toContain("0/4 Unblocked · Timeout");
    expect(box.textContent).toContain("4/4 Unblocked · 899 ms ping");
    expect(box.querySelectorAll(".shield-candidate-best")).toHaveLength(1);
    expect(box.querySelector(".shield-candidate-best")!.textContent).toContain("Best Match");
    expect(box.querySelector(".shield-chip")!.getAttribute("title")).toBe("Roblox Web Portal: Blocked");
    expect(screen.getByTestId("shield-state").textContent).toBe("SHIELD IS ON · NORMAL PING");
    expect(screen.getByTestId("shield-services").textContent).toContain("899 ms");

    fireEvent.click(screen.getByText("Select"));
    await settle();
    expect(fake.callsOf("switch_shield_profile")).toEqual([{ profileId: "eg-we" }]);
  });

  it("an auto-tune where nothing got through says so, in both languages, and keeps the profile", async () => {
    const blocked = (id: string, name: string) => ({
      profile_id: id,
      profile_name: name,
      reachable_count: 0,
      total_count: 4,
      avg_latency_ms: 999,
      status: "BLOCKED",
      probes: [0, 1, 2, 3].map((i) => probe(i, false)),
    });
    const kept = status({
      running: true,
      active_profile: "tr-superonline",
      active_profile_name: "Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)",
    });
    const result: ShieldAutotuneResult = {
      best_profile_id: "eg-we",
      best_profile_name: "Telecom Egypt / WE (Egypt)",
      candidate_scores: [
        blocked("eg-we", "Telecom Egypt / WE (Egypt)"),
        blocked("universal", "Universal DPI Shield (Global)"),
        blocked("tr-general", "General DPI Bypass"),
      ],
      active_status: kept,
    };
    const add = addon(kept, { autotune_shield_addon: () => result });
    fake = installFakeBridge({ commands: add.commands });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByText("Run Connection Check"));
    await settle();
    const box = screen.getByTestId("shield-autotune-result");
    expect(box.dataset.outcome).toBe("none");
    expect(box.textContent).toContain("Connection Check Complete · No Profile Got Through");
    expect(box.textContent).not.toMatch(/Best Profile|Best Match|locked in/);
    expect(screen.getByTestId("shield-autotune-note").textContent).toBe(
      "None of the tested profiles reached any service, so Brolt left your active profile as it was.",
    );
    expect(screen.getByTestId("shield-autotune-kept").textContent).toBe(
      "Active profile: Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)",
    );
    expect(box.textContent).toContain("0/4 Unblocked · Timeout");
    expect(screen.getAllByText("Select")).toHaveLength(3);
    expect(screen.getByTestId("shield-active-profile").textContent).toBe(
      "Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)",
    );
    // The services keep what they showed: no trial is the shield's state.
    expect(screen.getByTestId("shield-services").textContent).not.toContain("Blocked");

    await act(async () => setLang("ar"));
    expect(box.textContent).toContain("اكتمل فحص الاتصال · لم ينجح أي ملف");
    expect(screen.getByTestId("shield-autotune-note").textContent).toBe(
      "لم يصل أي من الملفات المختبرة إلى أي خدمة، لذلك ترك \u2068Brolt\u2069 ملفك النشط كما كان.",
    );
    expect(screen.getByTestId("shield-autotune-kept").textContent).toBe(
      "الملف النشط: Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)",
    );
    expect(box.textContent).toContain("\u20680/4\u2069 غير محجوبة · انتهت المهلة");
    expect(bidiFindings(box)).toEqual([]);

    // The next start uses the profile the add-on kept, not the search's first.
    fireEvent.click(screen.getByTestId("shield-toggle"));
    await settle();
    fireEvent.click(screen.getByTestId("shield-toggle"));
    await settle();
    expect(fake.callsOf("start_shield_addon")).toEqual([{ profileId: "tr-superonline" }]);
  });

  it("a failed auto-tune alerts", async () => {
    fake = installFakeBridge({
      commands: addon(status(), {
        autotune_shield_addon: () => Promise.reject("Brolt DPI Shield addon is not installed"),
      }).commands,
    });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByText("Run Connection Check"));
    await settle();
    expect(window.alert).toHaveBeenCalledWith("Auto-tune failed: Brolt DPI Shield addon is not installed");
    expect(screen.queryByTestId("shield-autotune-result")).toBeNull();
  });
});

describe("install view", () => {
  it("installs, and the preview of the install view returns to the controls", async () => {
    let installed = false;
    fake = installFakeBridge({
      commands: {
        get_shield_addon_status: () => status({ installed }),
        get_shield_autostart_status: () => false,
        install_shield_addon: () => {
          installed = true;
          return status({ installed });
        },
      },
    });
    render(<ShieldTab />);
    await settle();
    fireEvent.click(screen.getByText("Install DPI Shield (1-Click)"));
    await settle();
    expect(fake.callsOf("install_shield_addon")).toHaveLength(1);
    expect(screen.queryByTestId("shield-install-view")).toBeNull();

    fireEvent.click(screen.getByText("Customize"));
    fireEvent.click(screen.getByText("Preview Uninstalled View"));
    expect(screen.getByTestId("shield-install-view")).toBeTruthy();
    fireEvent.click(screen.getByText("Exit Preview"));
    expect(screen.getByTestId("shield-state")).toBeTruthy();
  });
});
