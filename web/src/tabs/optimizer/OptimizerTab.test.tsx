import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLang } from "../../i18n";
import { bidiFindings, unisolatedEnglish } from "../../testing/bidiScan";
import { installFakeBridge, type CommandHandler, type FakeBridge } from "../../testing/fakeBridge";
import { startOnFakeClock } from "../../testing/pageStart";
import { OptimizerTab } from "./OptimizerTab";

const AUDIT = {
  adapter_name: "eth0",
  link_speed_mbps: 100,
  is_link_bottlenecked: true,
  metered_connection: true,
  has_restore_snapshot: false,
  optimizations_available_count: 5,
};

let fake: FakeBridge;

function program(over: Record<string, CommandHandler> = {}) {
  fake = installFakeBridge({
    label: "dashboard",
    commands: {
      get_optimizer_audit: () => AUDIT,
      get_optimizer_restore_info: () => null,
      check_network_helper: () => null,
      probe_endpoint_latency: () => ({ median_ms: 60, jitter_ms: 6 }),
      probe_dns_latency: () => ({ latency_ms: 38 }),
      apply_optimizer_preset: () => ({
        success: true,
        preset: "unified",
        applied_actions: ["Set MTU to 1492"],
        snapshot_taken: true,
      }),
      revert_optimizer_preset: () => ({ success: true, restored_actions: ["a", "b", "c"] }),
      set_metered_connection_mode: () => true,
      ...over,
    },
  });
}

// Runs the tab's timers and promises until nothing more is waiting.
async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await vi.runAllTimersAsync();
    });
  }
}

beforeEach(() => {
  startOnFakeClock();
});

afterEach(() => {
  vi.useRealTimers();
  fake.remove();
});

describe("optimizer tab", () => {
  it("runs a preset between two measurements and reads the audit again", async () => {
    let ping = 60;
    program({
      probe_endpoint_latency: () => ({ median_ms: ping, jitter_ms: 6 }),
      apply_optimizer_preset: () => {
        ping = 54;
        return { applied_actions: ["Set MTU to 1492", "Enabled ECN"] };
      },
    });
    render(<OptimizerTab unlimited={true} />);
    await settle();
    expect(screen.getByTestId("opt-status").textContent).toBe("● 5 ACCELERATIONS AVAILABLE");

    fireEvent.click(screen.getByTestId("opt-auto"));
    await settle();
    expect(fake.callsOf("apply_optimizer_preset")).toEqual([{ preset: "auto", isUnlimited: true }]);
    // Frankfurt and the Cloudflare resolver, the latency tab's own targets.
    expect(fake.callsOf("probe_endpoint_latency")).toEqual([
      { url: "https://ec2.eu-central-1.amazonaws.com/ping" },
      { url: "https://ec2.eu-central-1.amazonaws.com/ping" },
    ]);
    expect(fake.callsOf("probe_dns_latency")[0]).toEqual({
      url: "https://cloudflare-dns.com/dns-query?name=example.com&type=A",
    });
    expect(screen.getByTestId("opt-headline").textContent).toBe("↓ 10% Lower Ping Latency");
    expect(screen.getByTestId("opt-actions").textContent).toBe("Set MTU to 1492Enabled ECN");
    expect(fake.callsOf("get_optimizer_audit").length).toBe(2);
  });

  it("shows the program's refusal and returns to idle without measuring after it", async () => {
    program({
      apply_optimizer_preset: () => {
        throw "Administrator approval was declined, so no changes were made.";
      },
    });
    render(<OptimizerTab unlimited={false} />);
    await settle();
    fireEvent.click(screen.getByTestId("opt-repair"));
    await settle();
    expect(fake.callsOf("apply_optimizer_preset")).toEqual([{ preset: "repair", isUnlimited: false }]);
    expect(screen.getByTestId("opt-message").textContent).toBe(
      "Administrator approval was declined, so no changes were made.",
    );
    expect(fake.callsOf("probe_endpoint_latency").length).toBe(1);
    expect((screen.getByTestId("opt-auto") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByTestId("opt-headline")).toBeNull();
    // The restore point is read again: a refused run leaves none to offer.
    expect(fake.callsOf("get_optimizer_restore_info").length).toBe(2);
    expect(screen.queryByTestId("opt-restore")).toBeNull();
  });

  it("says at once, in the page's language, that nothing can be changed, without measuring", async () => {
    const missing = "Failed to request UAC elevation: pkexec is not installed";
    program({
      check_network_helper: () => {
        throw missing;
      },
    });
    render(<OptimizerTab unlimited={false} />);
    await settle();
    fireEvent.click(screen.getByTestId("opt-auto"));
    await settle();
    expect(screen.getByTestId("opt-message").textContent).toBe(
      `Brolt cannot change network settings on this computer, so nothing was measured or changed: ${missing}`,
    );
    expect(fake.callsOf("check_network_helper")).toHaveLength(1);
    expect(fake.callsOf("probe_endpoint_latency")).toHaveLength(0);
    expect(fake.callsOf("probe_dns_latency")).toHaveLength(0);
    expect(fake.callsOf("apply_optimizer_preset")).toHaveLength(0);
    expect((screen.getByTestId("opt-auto") as HTMLButtonElement).disabled).toBe(false);

    await act(async () => setLang("ar"));
    fireEvent.click(screen.getByTestId("opt-repair"));
    await settle();
    expect(screen.getByTestId("opt-message").textContent).toBe(
      "لا يستطيع \u2068Brolt\u2069 تغيير إعدادات الشبكة على هذا الجهاز، لذلك لم يُقَس أو يُغيَّر شيء: " +
        `\u2068${missing}\u2069`,
    );
    expect(bidiFindings(screen.getByTestId("opt-message"))).toEqual([]);
    expect(fake.callsOf("probe_endpoint_latency")).toHaveLength(0);
  });

  it("claims nothing when the probes do not answer", async () => {
    program({
      probe_endpoint_latency: () => {
        throw "connect failed";
      },
      probe_dns_latency: () => {
        throw "lookup failed";
      },
    });
    render(<OptimizerTab unlimited={false} />);
    await settle();
    fireEvent.click(screen.getByTestId("opt-auto"));
    await settle();
    expect(screen.getByTestId("opt-headline").textContent).toBe("Applied; could not verify with live probes");
    expect(screen.queryByText(/45 ms/)).toBeNull();
    // Applied, not verified: no claim of a verification that did not happen.
    expect(screen.getByTestId("opt-result-head").textContent).toBe("Network Optimization Applied");
    expect(screen.queryByText(/Verified/)).toBeNull();
  });

  it("reads a missing count as fully optimized and reverts from the restore point", async () => {
    program({
      get_optimizer_audit: () => ({ adapter_name: "eth0", has_restore_snapshot: true, active_preset: "gaming" }),
      get_optimizer_restore_info: () => ({ applied_preset: "gaming", is_dhcp: true, dns_servers: [] }),
    });
    render(<OptimizerTab unlimited={false} />);
    await settle();
    expect(screen.getByTestId("opt-status").textContent).toBe("● SYSTEM FULLY OPTIMIZED");
    fireEvent.click(screen.getByTestId("opt-revert"));
    await settle();
    expect(fake.callsOf("revert_optimizer_preset")).toHaveLength(1);
    expect(screen.getByTestId("opt-message").textContent).toBe(
      "Original settings restored successfully (3 items reverted)!",
    );
  });

  it("lists the changes the program could not make, with its reasons, apart from those it made", async () => {
    // A tool's reason quotes a connection named after a Wi-Fi network.
    program({
      get_optimizer_audit: () => ({ ...AUDIT, has_restore_snapshot: true }),
      apply_optimizer_preset: () => ({
        success: true,
        preset: "auto",
        applied_actions: ["Enabled ECN", "Aligned adapter MTU to 1492 for PPPoE (eliminates upstream fragmentation)"],
        snapshot_taken: true,
        failed_actions: [{ action: "Configured Anycast DNS", error: "nmcli: no connection 'Cafe\u202EiFiW'" }],
      }),
      revert_optimizer_preset: () => ({
        success: true,
        restored_actions: ["Restored ECN capability to disabled"],
        failed_actions: [
          { action: "Flushed DNS resolver cache", error: "no resolver cache on this system" },
          { action: "Restored DNS servers", error: "nmcli: no connection 'Cafe\u202EiFiW'" },
        ],
      }),
    });
    render(<OptimizerTab unlimited={false} />);
    await settle();
    fireEvent.click(screen.getByTestId("opt-auto"));
    await settle();
    expect(screen.getByTestId("opt-actions").textContent).toBe(
      "Enabled ECNAligned adapter MTU to 1492 for PPPoE (eliminates upstream fragmentation)",
    );
    expect(screen.getByTestId("opt-failed").textContent).toBe(
      "Configured Anycast DNS: nmcli: no connection 'Cafe‹U+202E›iFiW'",
    );
    // In Arabic the program's English lines keep their own order.
    await act(async () => setLang("ar"));
    for (const list of ["opt-actions", "opt-failed"]) {
      expect(bidiFindings(screen.getByTestId(list)), list).toEqual([]);
      expect(unisolatedEnglish(screen.getByTestId(list)), list).toEqual([]);
    }
    await act(async () => setLang("en"));

    fireEvent.click(screen.getByRole("button", { name: "Done & Accept" }));
    fireEvent.click(screen.getByTestId("opt-revert"));
    await settle();
    expect(screen.getByTestId("opt-message").textContent).toBe(
      "Original settings restored successfully (1 items reverted)! " +
        "Not restored: Flushed DNS resolver cache: no resolver cache on this system; " +
        "Restored DNS servers: nmcli: no connection 'Cafe‹U+202E›iFiW'",
    );
  });

  it("turns Data Saver off only for an unlimited plan on a metered connection", async () => {
    program();
    const { unmount } = render(<OptimizerTab unlimited={false} />);
    await settle();
    expect(screen.queryByText("Turn Off Data Saver")).toBeNull();
    unmount();
    render(<OptimizerTab unlimited={true} />);
    await settle();
    fireEvent.click(screen.getByText("Turn Off Data Saver"));
    await settle();
    expect(fake.callsOf("set_metered_connection_mode")).toEqual([{ enabled: false }]);
    expect(screen.getByTestId("opt-message").textContent).toBe(
      "Unmetered mode restored — Windows updates permitted freely.",
    );
  });
});
