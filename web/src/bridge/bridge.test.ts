import { afterEach, describe, expect, it } from "vitest";
import { NOT_IN_DESKTOP, invoke, onOwnVisibilityChange } from ".";
import { installFakeBridge } from "../testing/fakeBridge";

afterEach(() => {
  delete window.__BROLT__;
});

describe("bridge", () => {
  it("rejects with a plain text outside the desktop program", async () => {
    await expect(invoke("get_app_version")).rejects.toBe(NOT_IN_DESKTOP);
  });

  it("passes the command and its arguments through", async () => {
    const fake = installFakeBridge({ commands: { open_dashboard: () => null } });
    await invoke("open_dashboard", { tab: "usage" });
    expect(fake.calls).toEqual([{ cmd: "open_dashboard", args: { tab: "usage" } }]);
  });

  it("shows the reordering characters of a failure's text as codes, and passes other failures on", async () => {
    const error = new Error("no disk");
    installFakeBridge({
      commands: {
        start_segmented_download: () => {
          throw "Failed to create destination file /home/me/invoice\u202Efdp.exe: Permission denied";
        },
        get_app_version: () => {
          throw error;
        },
      },
    });
    await expect(invoke("start_segmented_download")).rejects.toBe(
      "Failed to create destination file /home/me/invoice‹U+202E›fdp.exe: Permission denied",
    );
    await expect(invoke("get_app_version")).rejects.toBe(error);
  });

  it.each([
    { visible: true, minimized: false, payload: false, heard: [] },
    { visible: true, minimized: false, payload: true, heard: [true] },
    { visible: false, minimized: false, payload: false, heard: [false] },
    { visible: false, minimized: false, payload: true, heard: [] },
    // Qt keeps a minimized window "visible"; the page counts it as hidden.
    { visible: true, minimized: true, payload: false, heard: [false] },
  ])(
    "acts on a visibility change only when it matches its own window (visible $visible, minimized $minimized, payload $payload)",
    async ({ visible, minimized, payload, heard }) => {
      const fake = installFakeBridge({ visible, minimized });
      const seen: boolean[] = [];
      await onOwnVisibilityChange((v) => seen.push(v));
      fake.fire("window-visibility-change", payload);
      await new Promise((r) => setTimeout(r, 0));
      expect(seen).toEqual(heard);
    },
  );
});
