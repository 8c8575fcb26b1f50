import type { SupabaseClient } from "@supabase/supabase-js";
import { act, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackendStandIn } from "../../../../testing/servers/backend_stand_in.mjs";
import { createBackendClient } from "../../backend/client";
import { resetI18n } from "../../i18n";
import en from "../../i18n/en.json";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { BetaConsent } from "./BetaConsent";
import { BetaModal } from "./BetaModal";
import { MANUAL_NOTE } from "../../beta/betaChecklist";
import { KEYS } from "../../storage/storage";

// Loopback answers can be slow on a loaded machine.
configure({ asyncUtilTimeout: 15_000 });
vi.setConfig({ testTimeout: 30_000 });

let fake: FakeBridge;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(KEYS.lang, "en");
  resetI18n();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  fake?.remove();
  vi.restoreAllMocks();
});

describe("consent", () => {
  it("accepts only once ticked, records the time and closes", async () => {
    const onAccepted = vi.fn();
    fake = installFakeBridge({ commands: { record_beta_consent: () => null } });
    render(<BetaConsent open onAccepted={onAccepted} />);
    const accept = screen.getByText(en.betaConsent.acceptBtn) as HTMLButtonElement;
    expect(accept.disabled).toBe(true);
    expect(screen.queryByLabelText(en.common.close)).toBeNull();
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(accept);
    await waitFor(() => expect(onAccepted).toHaveBeenCalledTimes(1));
    const [{ timestamp }] = fake.callsOf("record_beta_consent");
    expect(new Date(timestamp as string).toISOString()).toBe(timestamp);
  });

  it.each([
    ["a plain text from the program", "Failed to save config: disk full", "Failed to save consent acknowledgment"],
    ["an error with a message", new Error("Bridge lost"), "Bridge lost"],
  ])("a failure (%s) keeps the dialog with its text and allows another try", async (_what, failure, shown) => {
    const onAccepted = vi.fn();
    let fail = true;
    fake = installFakeBridge({ commands: { record_beta_consent: () => (fail ? Promise.reject(failure) : null) } });
    render(<BetaConsent open onAccepted={onAccepted} />);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByText(en.betaConsent.acceptBtn));
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
    expect(console.error).toHaveBeenCalledWith("[BetaConsent] Failed to persist consent acknowledgment:", failure);
    expect(onAccepted).not.toHaveBeenCalled();
    fail = false;
    fireEvent.click(screen.getByText(en.betaConsent.acceptBtn));
    await waitFor(() => expect(onAccepted).toHaveBeenCalledTimes(1));
  });
});

describe("checklist dialog", () => {
  type Backend = Awaited<ReturnType<typeof startBackendStandIn>>;
  let backend: Backend;
  let client: SupabaseClient;
  const tester = "0123456789-tester";
  const item = (id: string, category: string, sort_order: number, auto_checkable: boolean) => ({
    id,
    label: `Label ${id}`,
    category,
    sort_order,
    auto_checkable,
    detection_method: `method of ${id}`,
  });

  beforeAll(async () => {
    backend = await startBackendStandIn();
  });
  afterAll(() => backend.close());
  // The realtime socket's reconnect timer would fire after the test's
  // environment is gone.
  afterEach(async () => {
    await client.removeAllChannels();
    client.realtime.disconnect();
  });
  beforeEach(() => {
    fake = installFakeBridge();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    client = createBackendClient(
      { backendUrl: backend.url, anonKey: backend.anonKey },
      { auth: { persistSession: false, autoRefreshToken: false }, realtime: { timeout: 100 } },
    )!;
    backend.seed("beta_checklist_items", [
      item("web_1", "website", 3, false),
      item("desktop_auto", "desktop", 1, true),
      item("desktop_manual", "desktop", 2, false),
    ]);
    backend.seed("beta_checklist_progress", [
      {
        tester_user_id: tester,
        item_id: "desktop_auto",
        status: "auto_checked",
        note: null,
        updated_at: new Date().toISOString(),
      },
      { tester_user_id: "someone-else", item_id: "web_1", status: "flagged", note: "theirs", updated_at: "x" },
    ]);
  });

  const rows = () => [...screen.getByTestId("beta-items").querySelectorAll("li")];

  it("lists the items in order with the tester's progress; ticks and flags are saved", async () => {
    render(<BetaModal open onClose={() => {}} backend={client} userId={tester} onRecheck={() => {}} />);
    await waitFor(() => expect(rows()).toHaveLength(3));
    expect(rows().map((r) => r.getAttribute("data-item"))).toEqual(["desktop_auto", "desktop_manual", "web_1"]);
    expect(rows()[0].textContent).toContain("AUTO-CHECKED");
    expect(rows()[0].textContent).toContain("method of desktop_auto • just now");
    expect(screen.getByTestId("beta-verified").textContent).toBe("Verified: 1 / 3");
    expect(screen.getByText("01234567...")).toBeTruthy();

    fireEvent.click(rows()[1].querySelector("input")!);
    expect(screen.getByTestId("beta-verified").textContent).toBe("Verified: 2 / 3");
    await waitFor(() =>
      expect(backend.table("beta_checklist_progress").find((r) => r.item_id === "desktop_manual")).toMatchObject({
        tester_user_id: tester,
        status: "manually_checked",
        note: MANUAL_NOTE,
      }),
    );

    fireEvent.click(rows()[2].querySelector(`[title="${en.betaChecklist.flagTip}"]`)!);
    const post = screen.getByText(en.betaChecklist.flagAndPost) as HTMLButtonElement;
    fireEvent.change(screen.getByPlaceholderText(en.betaChecklist.issuePlaceholder), { target: { value: "   " } });
    expect(post.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText(en.betaChecklist.issuePlaceholder), {
      target: { value: "  Page blank  " },
    });
    fireEvent.click(post);
    expect(rows()[2].textContent).toContain(`${en.betaChecklist.testerNote} Page blank`);
    expect(screen.getByText(`${en.betaChecklist.issues}: 1`)).toBeTruthy();
    await waitFor(() =>
      expect(
        backend.table("beta_checklist_progress").find((r) => r.item_id === "web_1" && r.tester_user_id === tester),
      ).toMatchObject({ status: "flagged", note: "Page blank" }),
    );

    fireEvent.click(screen.getByText(`${en.betaChecklist.extension} (0)`));
    expect(rows().map((r) => r.textContent)).toEqual([en.betaChecklist.emptyCategory]);
    fireEvent.click(screen.getByText(`${en.betaChecklist.desktop} (2)`));
    expect(rows()).toHaveLength(2);
  });

  it("the re-check runs the sync, then reads the progress again", async () => {
    let release!: () => void;
    const onRecheck = vi.fn(
      () =>
        new Promise<void>((r) => {
          release = r;
        }),
    );
    render(<BetaModal open onClose={() => {}} backend={client} userId={tester} onRecheck={onRecheck} />);
    await waitFor(() => expect(rows()).toHaveLength(3));
    const button = screen.getByTitle(en.betaChecklist.recheckTip) as HTMLButtonElement;
    fireEvent.click(button);
    expect(button.disabled).toBe(true);
    backend.table("beta_checklist_progress").push({
      tester_user_id: tester,
      item_id: "web_1",
      status: "auto_checked",
      note: null,
      updated_at: new Date().toISOString(),
    });
    await act(async () => release());
    await waitFor(() => expect(screen.getByTestId("beta-verified").textContent).toBe("Verified: 2 / 3"));
    expect(button.disabled).toBe(false);
  });
});
