import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { QuotaAndPauseStatus } from "../../bridge/records";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { settleAnswers as settle, startInEnglish } from "../../testing/pageStart";
import { quotaStatus } from "../../testing/quotaStatus";
import { setLang } from "../../i18n";
import ar from "../../i18n/ar.json";
import en from "../../i18n/en.json";
import { ABSORB_REFUSALS } from "./BurnWindowCard";
import { QuotaTab } from "./QuotaTab";
import { GB } from "../../quota/quotaLogic";

let fake: FakeBridge;
const program = (commands: Record<string, CommandHandler> = {}) =>
  (fake = installFakeBridge({ label: "dashboard", commands }));

beforeEach(() => startInEnglish());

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
  it("shows what is left, the delayer on when the status does not say, and unpaused only once the pause is gone", async () => {
    program();
    const view = render(<QuotaTab {...tabProps} quota={status()} unlimited={false} onRefresh={() => {}} />);
    expect(screen.getByTestId("quota-remaining").textContent).toBe("3.0 GB");
    expect(screen.getByTestId("quota-forecast").textContent).toContain("Over pace");
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    // 2 days and 3 GB left: the burn window, the pause still in place until
    // the service lifts it, as the overview says.
    expect(screen.getByTestId("quota-burn")).toBeTruthy();
    const banner = () => screen.getByTestId("delayer-stage");
    expect(banner().dataset.stage).toBe("unpausing");
    expect(banner().querySelector("strong")!.textContent).toBe(en.overview.updatesUnpausing);
    expect(banner().textContent).toContain("3.0 GB surplus detected with 2 days left. Feature updates stay paused");
    expect(screen.getByTestId("feature-updates").textContent).toBe(en.quota.featureUpdatesLifting);
    expect(screen.getByTestId("tab-quota").textContent).not.toContain("Unpaused");
    await act(async () => setLang("ar"));
    expect(banner().querySelector("strong")!.textContent).toBe(ar.overview.updatesUnpausing);
    expect(screen.getByTestId("feature-updates").textContent).toBe(ar.quota.featureUpdatesLifting);
    await act(async () => setLang("en"));

    view.rerender(
      <QuotaTab
        {...tabProps}
        quota={status({ pause_active: false, pause_end_time: null })}
        unlimited={false}
        onRefresh={() => {}}
      />,
    );
    expect(banner().dataset.stage).toBe("unpaused_surplus");
    expect(banner().querySelector("strong")!.textContent).toBe("Unpaused to Absorb Surplus");
    expect(screen.getByTestId("feature-updates").textContent).toBe("Unpaused (Absorbing Surplus)");
  });

  it("says the pause holds on an unmetered plan until the service lifts it, in the page's language", async () => {
    program();
    const props = { ...tabProps, unlimited: true, onRefresh: () => {} };
    const view = render(<QuotaTab {...props} quota={status({ windows_update_stage: "unlimited" })} />);
    const banner = screen.getByTestId("delayer-stage");
    expect(banner.dataset.stage).toBe("lifting");
    expect(banner.textContent).toBe(
      "Paused until \u2068Jan\u00a031,\u00a02026\u2069" + en.quota.smartDelayerStageUnmeteredLiftingDesc,
    );
    expect(screen.getByTestId("tab-quota").textContent).not.toContain(en.quota.smartDelayerStageUnmeteredDesc);
    await act(async () => setLang("ar"));
    expect(screen.getByTestId("delayer-stage").textContent).toBe(
      "متوقفة مؤقتًا حتى \u2068Jan\u00a031,\u00a02026\u2069" + ar.quota.smartDelayerStageUnmeteredLiftingDesc,
    );
    await act(async () => setLang("en"));

    view.rerender(<QuotaTab {...props} quota={status({ windows_update_stage: "unlimited", pause_active: false })} />);
    expect(screen.queryByTestId("delayer-stage")).toBeNull();
    expect(screen.getByTestId("tab-quota").textContent).toContain(en.quota.smartDelayerStageUnmeteredDesc);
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
    // Off, the pause stays until the service lifts it.
    expect(screen.getByTestId("delayer-stage").dataset.stage).toBe("lifting");
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it("unpauses from the burn window, and shows a refusal in the page's language", async () => {
    const TOO_EARLY = "Updates stay paused until the last 3 days of your billing cycle.";
    let answer: () => null = () => {
      throw TOO_EARLY;
    };
    program({ unpause_windows_updates: () => answer() });
    const onRefresh = vi.fn();
    render(<QuotaTab {...tabProps} quota={status()} unlimited={false} onRefresh={onRefresh} />);
    fireEvent.click(screen.getByText("Absorb Quota Now"));
    await settle();
    expect(fake.callsOf("unpause_windows_updates")).toEqual([{}]);
    // Refused: the button stays and the refusal is shown where it was pressed.
    expect(screen.getByText("Absorb Quota Now")).toBeTruthy();
    expect(screen.queryByTestId("quota-burn-done")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(TOO_EARLY);
    expect(onRefresh).not.toHaveBeenCalled();
    await act(async () => setLang("ar"));
    expect(screen.getByRole("alert").textContent).toBe(
      "تبقى التحديثات متوقفة حتى آخر \u20683\u2069 أيام من دورة الفوترة.",
    );
    // A failure the page has no words for keeps the program's, isolated.
    const unreadable = "Failed to query cycle usage: database disk image is malformed";
    answer = () => {
      throw unreadable;
    };
    fireEvent.click(screen.getByText(ar.quota.absorbQuotaNow));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(`تعذّر استئناف التحديثات: \u2068${unreadable}\u2069`);

    await act(async () => setLang("en"));
    answer = () => null;
    fireEvent.click(screen.getByText("Absorb Quota Now"));
    await settle();
    expect(screen.getByTestId("quota-burn-done").textContent).toBe("Updates Unpaused (Absorbing)");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it("knows every refusal of the unpause as the program words it", () => {
    const source = readFileSync(resolve(__dirname, "../../../../desktop/core/quota/update_delayer.h"), "utf8");
    const worded = [...source.matchAll(/kUnpause\w+ =\s*"([^"]+)";/g)].map((m) => m[1]);
    expect(worded.sort()).toEqual(Object.keys(ABSORB_REFUSALS).sort());
  });

  it("with no plan set claims no deficit and no pause, in the page's language", async () => {
    program();
    // Usage recorded before any plan: a pace, and no quota to run short of.
    const noPlan = status({
      monthly_quota_bytes: 0,
      used_bytes: 20 * GB,
      days_elapsed: 10,
      days_remaining: 20,
      pause_active: false,
      pause_end_time: null,
      windows_update_stage: "no_quota",
    });
    noPlan.config = { ...noPlan.config, quota_setup_completed: false, quota_gb: 0, quota_bytes: 0 };
    render(<QuotaTab {...tabProps} quota={noPlan} unlimited={false} onRefresh={() => {}} />);
    expect(screen.getByTestId("quota-configure")).toBeTruthy();
    expect(screen.queryByTestId("quota-deficit")).toBeNull();
    expect(screen.getByTestId("quota-topup-hint").textContent).toBe(en.quota.topUpNoPlanHint);
    fireEvent.click(screen.getByText("Top-Up Package Calculator"));
    expect(screen.queryByText("Best Match")).toBeNull();
    expect(screen.getByTestId("delayer-stage").dataset.stage).toBe("no_plan");
    expect(screen.queryByTestId("pause-timeline")).toBeNull();
    await act(async () => setLang("ar"));
    expect(screen.getByTestId("quota-topup-hint").textContent).toBe(ar.quota.topUpNoPlanHint);
  });

  it("shows the pause's days over the cycle while a hold is in place", () => {
    program();
    const held = status({
      days_elapsed: 10,
      days_remaining: 20,
      used_bytes: 40 * GB,
      windows_update_stage: "mid_cycle_paused",
    });
    render(<QuotaTab {...tabProps} quota={held} unlimited={false} onRefresh={() => {}} />);
    expect(screen.getByTestId("delayer-stage").dataset.stage).toBe("holding_updates");
    expect(screen.getByTestId("pause-timeline").textContent).toContain(
      "Unpauses on reset: \u2068Jan\u00a031,\u00a02026\u2069",
    );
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
