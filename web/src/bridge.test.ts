import { afterEach, describe, expect, it } from "vitest";
import { NOT_IN_DESKTOP, invoke, onOwnVisibilityChange, type BroltApi, type BroltEvent } from "./bridge";

// A recording bridge object with the shape the desktop program injects.
function installBridge(visible: boolean) {
  const handlers = new Map<string, (e: BroltEvent) => void>();
  const calls: Array<[string, unknown]> = [];
  const api = {
    label: "main",
    ready: Promise.resolve(),
    invoke: (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      return Promise.resolve(null);
    },
    listen: (event: string, cb: (e: BroltEvent) => void) => {
      handlers.set(event, cb);
      return Promise.resolve(() => handlers.delete(event));
    },
    emit: () => Promise.resolve(null),
    getCurrentWindow: () => ({ label: "main", isVisible: () => Promise.resolve(visible) }),
    deepLink: { getCurrent: () => Promise.resolve(null), onOpenUrl: () => Promise.resolve(() => {}) },
    opener: { openUrl: () => Promise.resolve(null) },
  } as unknown as BroltApi;
  window.__BROLT__ = api;
  const fire = (event: string, payload: unknown) => handlers.get(event)?.({ event, id: 0, payload });
  return { calls, fire };
}

afterEach(() => {
  delete window.__BROLT__;
});

describe("bridge", () => {
  it("rejects with a plain text outside the desktop program", async () => {
    await expect(invoke("get_app_version")).rejects.toBe(NOT_IN_DESKTOP);
  });

  it("passes the command and its arguments through", async () => {
    const { calls } = installBridge(true);
    await invoke("open_dashboard", { tab: "usage" });
    expect(calls).toEqual([["open_dashboard", { tab: "usage" }]]);
  });

  it.each([
    { own: true, payload: false, heard: [] },
    { own: true, payload: true, heard: [true] },
    { own: false, payload: false, heard: [false] },
    { own: false, payload: true, heard: [] },
  ])("acts on a visibility change only when it matches its own window ($own, $payload)", async ({ own, payload, heard }) => {
    const { fire } = installBridge(own);
    const seen: boolean[] = [];
    await onOwnVisibilityChange((v) => seen.push(v));
    fire("window-visibility-change", payload);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(heard);
  });
});
