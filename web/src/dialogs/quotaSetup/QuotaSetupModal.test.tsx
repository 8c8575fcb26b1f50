import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Config } from "../../bridge/records";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { settleAnswers as settle, startInEnglish } from "../../testing/pageStart";
import { QuotaSetupModal } from "./QuotaSetupModal";

let fake: FakeBridge;
const program = (commands: Record<string, CommandHandler> = {}) =>
  (fake = installFakeBridge({ label: "dashboard", commands }));

beforeEach(() => startInEnglish());

afterEach(() => fake?.remove());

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

  const GIB = 2 ** 30;
  const saved = (over: Partial<Config> = {}): Config => ({
    quota_bytes: 75 * GIB,
    quota_gb: 75,
    reset_day: 12,
    telemetry_opt_in: false,
    broadband_mode: "capped",
    quota_setup_completed: true,
    starting_used_bytes: 40 * GIB,
    smart_reset_day: null,
    windows_update_delay_enabled: null,
    ...over,
  });
  const fields = () =>
    ["quotaGb", "resetDay", "startingUsedGb"].map(
      (name) => (document.querySelector(`input[name="${name}"]`) as HTMLInputElement).value,
    );

  it("follows a plan that arrives after it opened in every field the user left alone", async () => {
    program({ save_quota_plan: () => null });
    const { rerender } = render(modal());
    expect(fields()).toEqual(["", "1", ""]);
    rerender(modal({ config: saved() }));
    expect(fields()).toEqual(["75", "12", "40.0"]);

    // Typed fields stay as typed; the others follow the plan as it changes.
    fireEvent.change(screen.getByPlaceholderText("e.g. 140"), { target: { value: "80" } });
    fireEvent.change(screen.getByPlaceholderText("Day of month (e.g. 1, 15)"), { target: { value: "" } });
    rerender(modal({ config: saved({ quota_gb: 90, reset_day: 3, starting_used_bytes: 41 * GIB }) }));
    expect(fields()).toEqual(["80", "", "41.0"]);
    // A plan gone unmetered meanwhile leaves the capped plan being typed capped.
    rerender(modal({ config: saved({ broadband_mode: "unlimited", reset_day: 3 }) }));
    expect(fields()).toEqual(["80", "", "40.0"]);
    fireEvent.change(screen.getByPlaceholderText("Day of month (e.g. 1, 15)"), { target: { value: "3" } });
    fireEvent.click(screen.getByTestId("save-plan"));
    await settle();
    expect(fake.callsOf("save_quota_plan")).toEqual([
      { isUnlimited: false, quotaGb: 80, resetDay: 3, startingUsedGb: 40 },
    ]);
  });

  it("opens again on the saved plan, whatever was typed before closing", () => {
    const { rerender } = render(modal({ config: saved({ broadband_mode: "unlimited" }) }));
    expect(screen.getByRole("checkbox")).toHaveProperty("checked", true);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.change(screen.getByPlaceholderText("0 (leave blank to start at 0 GB)"), { target: { value: "2" } });
    rerender(modal({ config: saved({ broadband_mode: "unlimited" }), open: false }));
    rerender(modal({ config: saved() }));
    expect(screen.getByRole("checkbox")).toHaveProperty("checked", false);
    expect(fields()).toEqual(["75", "12", "40.0"]);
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
