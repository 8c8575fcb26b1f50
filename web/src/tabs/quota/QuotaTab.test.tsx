import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { QuotaAndPauseStatus } from "../../bridge/records";
import { QuotaSetupModal } from "../../dialogs/quotaSetup/QuotaSetupModal";
import { LANG_KEY, resetI18n } from "../../i18n";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { quotaStatus } from "../../testing/quotaStatus";
import { QuotaTab } from "./QuotaTab";
import { GB } from "../../quota/quotaLogic";

let fake: FakeBridge;
const program = (commands: Record<string, CommandHandler> = {}) =>
  (fake = installFakeBridge({ label: "dashboard", commands }));

async function settle() {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(LANG_KEY, "en");
  resetI18n();
});

afterEach(() => fake?.remove());

// Two days before the renewal with 3 GB left and updates held.
const status = (over: Partial<QuotaAndPauseStatus> = {}) =>
  quotaStatus({
    used_bytes: 137 * GB,
    current_used_percentage: null,
    days_elapsed: 28,
    days_remaining: 2,
    has_headroom: false,
    pause_active: true,
    pause_end_time: "2026-01-31T00:00:00Z",
    config: { ...quotaStatus().config, windows_update_delay_enabled: null },
    windows_update_delay_enabled: undefined as unknown as boolean,
    ...over,
  });

const tabProps = {
  usage: null,
  syncedRow: null,
  user: null,
  onOpenQuotaSetup: () => {},
  detectedIspName: "Orange Egypt",
  detectedCountry: "EG",
};

describe("quota tab", () => {
  it("shows what is left, and the delayer on when the status does not say", () => {
    program();
    render(<QuotaTab {...tabProps} quota={status()} unlimited={false} onRefresh={() => {}} />);
    expect(screen.getByTestId("quota-remaining").textContent).toBe("3.0 GB");
    expect(screen.getByTestId("quota-forecast").textContent).toContain("Over pace");
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    // 2 days and 3 GB left: the burn window, holding the updates back no more.
    expect(screen.getByTestId("quota-burn")).toBeTruthy();
    expect(screen.getByTestId("delayer-stage").dataset.stage).toBe("unpaused_surplus");
    expect(screen.getByTestId("feature-updates").textContent).toBe("Unpaused (Absorbing Surplus)");
  });

  it("puts the delayer switch back when the program refuses, and refreshes when it takes it", async () => {
    let refuse = true;
    program({
      set_windows_update_delayer_mode: (args) => {
        if (refuse) throw "Access denied";
        return args.enabled;
      },
    });
    const onRefresh = vi.fn();
    render(
      <QuotaTab
        {...tabProps}
        quota={status({ windows_update_delay_enabled: true })}
        unlimited={false}
        onRefresh={onRefresh}
      />,
    );
    const sw = screen.getByRole("switch");
    fireEvent.click(sw);
    await settle();
    expect(fake.callsOf("set_windows_update_delayer_mode")).toEqual([{ enabled: false }]);
    expect(sw.getAttribute("aria-checked")).toBe("true");
    expect(onRefresh).not.toHaveBeenCalled();

    refuse = false;
    fireEvent.click(sw);
    await settle();
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect(screen.getByTestId("delayer-stage").dataset.stage).toBe("delayer_disabled");
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it("keeps the burn button and shows the refusal when the unpause is refused", async () => {
    program();
    render(<QuotaTab {...tabProps} quota={status()} unlimited={false} onRefresh={() => {}} />);
    fireEvent.click(screen.getByText("Absorb Quota Now"));
    await settle();
    expect(fake.callsOf("unpause_windows_updates")).toEqual([{}]);
    expect(screen.getByText("Absorb Quota Now")).toBeTruthy();
    expect(screen.queryByText("Updates Unpaused (Absorbing)")).toBeNull();
    // The refusal is shown, not only logged.
    expect(screen.getByRole("alert").textContent).toBe("Command unpause_windows_updates not found");
  });

  it("marks the package that covers the deficit", () => {
    program();
    // 60 GB used in 10 days, 20 days to go: 120 GB needed, 40 GB left.
    render(
      <QuotaTab
        {...tabProps}
        quota={status({ monthly_quota_bytes: 100 * GB, used_bytes: 60 * GB, days_elapsed: 10, days_remaining: 20 })}
        unlimited={false}
        onRefresh={() => {}}
      />,
    );
    expect(screen.getByTestId("quota-deficit").textContent).toBe("Deficit ~80 GB");
    fireEvent.click(screen.getByText("Top-Up Package Calculator"));
    expect(screen.getByTestId("package-100").textContent).toContain("Best Match");
    expect(screen.getByTestId("package-50").textContent).not.toContain("Best Match");
  });
});

describe("quota set-up", () => {
  const modal = (over: Partial<Parameters<typeof QuotaSetupModal>[0]> = {}) => (
    <QuotaSetupModal
      open={true}
      onClose={() => {}}
      onSaved={() => {}}
      config={null}
      detectedIspName="Orange Egypt"
      detectedCountry="EG"
      initialTab="manual"
      {...over}
    />
  );

  it("saves an unmetered plan without touching the stored quota", async () => {
    program({ save_quota_plan: () => null });
    localStorage.setItem("brolt_quota_gb", "250");
    const onSaved = vi.fn();
    render(modal({ onSaved }));
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByTestId("save-plan"));
    await settle();
    expect(fake.callsOf("save_quota_plan")).toEqual([
      { isUnlimited: true, quotaGb: null, resetDay: null, startingUsedGb: 0 },
    ]);
    expect(localStorage.getItem("brolt_quota_gb")).toBe("250");
    expect(localStorage.getItem("brolt_broadband_mode")).toBe("unlimited");
    expect(localStorage.getItem("brolt_quota_setup_completed")).toBe("true");
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it("lets the form's own limits stop a value before the page's checks", async () => {
    program({ save_quota_plan: () => null });
    render(modal());
    fireEvent.change(screen.getByPlaceholderText("e.g. 140"), { target: { value: "140.5" } });
    fireEvent.click(screen.getByTestId("save-plan"));
    await settle();
    expect(fake.callsOf("save_quota_plan")).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("refuses use above the quota and keeps the dialog as it was", async () => {
    program({ save_quota_plan: () => null });
    render(modal());
    fireEvent.click(screen.getByText("200"));
    fireEvent.change(screen.getByPlaceholderText("Day of month (e.g. 1, 15)"), { target: { value: "15" } });
    fireEvent.change(screen.getByPlaceholderText("0 (leave blank to start at 0 GB)"), { target: { value: "200.1" } });
    fireEvent.click(screen.getByTestId("save-plan"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Starting used quota cannot exceed your total monthly quota limit.",
    );
    expect(fake.callsOf("save_quota_plan")).toEqual([]);
    expect(localStorage.getItem("brolt_quota_setup_completed")).toBeNull();
  });

  it("saves a capped plan and shows the program's refusal", async () => {
    let refuse = true;
    program({
      save_quota_plan: () => {
        if (refuse) throw "Failed to write config: disk full";
        return null;
      },
    });
    const onClose = vi.fn();
    render(modal({ onClose }));
    fireEvent.click(screen.getByText("250"));
    fireEvent.change(screen.getByPlaceholderText("Day of month (e.g. 1, 15)"), { target: { value: "15" } });
    fireEvent.change(screen.getByPlaceholderText("0 (leave blank to start at 0 GB)"), { target: { value: "12.5" } });
    fireEvent.click(screen.getByTestId("save-plan"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Failed to write config: disk full");
    expect(onClose).not.toHaveBeenCalled();

    refuse = false;
    fireEvent.click(screen.getByTestId("save-plan"));
    await settle();
    expect(fake.callsOf("save_quota_plan")[1]).toEqual({
      isUnlimited: false,
      quotaGb: 250,
      resetDay: 15,
      startingUsedGb: 12.5,
    });
    expect([localStorage.getItem("brolt_quota_gb"), localStorage.getItem("brolt_reset_day")]).toEqual(["250", "15"]);
    expect(localStorage.getItem("brolt_broadband_mode")).toBe("capped");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("activates Smart Quota for WE and closes shortly after", async () => {
    vi.useFakeTimers();
    try {
      program({ save_broadband_mode: () => null });
      const onClose = vi.fn();
      render(modal({ detectedIspName: "WE", initialTab: undefined, onClose }));
      fireEvent.click(screen.getByTestId("activate-smart"));
      await settle();
      expect(fake.callsOf("save_broadband_mode")).toEqual([{ mode: "auto" }]);
      expect(screen.getByTestId("activate-smart").textContent).toContain("Smart Quota Activated");
      expect(onClose).not.toHaveBeenCalled();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(700);
      });
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(localStorage.getItem("brolt_broadband_mode")).toBe("auto");
    } finally {
      vi.useRealTimers();
    }
  });
});
