import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pageSettings } from "../../backend/settings";
import { downloaderStats as stats } from "../../testing/downloaderRecords";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { settle as flush } from "../../testing/pageStart";
import { AutoDownloaderModal } from "./AutoDownloaderModal";

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("brolt-lang", "en");
  fake = installFakeBridge({
    commands: {
      get_downloader_state: () => null,
      get_downloader_stats: () => stats(),
    },
  });
});

afterEach(() => {
  fake.remove();
  vi.useRealTimers();
});

describe("auto-downloader dialog", () => {
  it("shows the extension's heartbeat and a failed check", async () => {
    const now = Math.floor(Date.now() / 1000);
    fake.commands.get_downloader_stats = () => {
      throw "The desktop program ended";
    };
    const reread = vi.fn();
    const onClose = vi.fn();
    render(
      <AutoDownloaderModal
        open
        onClose={onClose}
        downloaderStats={stats({ last_extension_ping: now - 125, completed_count: 3 })}
        onReread={reread}
      />,
    );
    expect(screen.getByTestId("bridge-state").dataset.state).toBe("active");
    expect(screen.getByTestId("heartbeat").textContent).toBe("2m ago");
    fireEvent.click(screen.getByTestId("check-listener"));
    await flush();
    expect(screen.getByTestId("health-result").textContent).toContain(
      "Bridge unreachable on port 52140: The desktop program ended",
    );
    expect(reread).not.toHaveBeenCalled();
    const opened: string[] = [];
    fake.api.opener.openUrl = (url: string) => {
      opened.push(url);
      return Promise.resolve(null);
    };
    fireEvent.click(screen.getByTestId("open-store"));
    await flush();
    expect(fake.calls.some((c) => c.cmd === "get_downloader_stats")).toBe(true);
    expect(opened).toEqual([pageSettings().extensionStoreUrl]);
    // A click on the dimmed page closes it.
    fireEvent.click(screen.getByTestId("auto-download-modal").parentElement!);
    expect(onClose).toHaveBeenCalled();
  });

  it("checks the listener through the program and rereads the totals when it answers", async () => {
    fake.commands.get_downloader_stats = () => stats({ listener_port: 52143 });
    const reread = vi.fn();
    render(<AutoDownloaderModal open onClose={() => {}} downloaderStats={stats()} onReread={reread} />);
    expect(screen.getByTestId("bridge-state").dataset.state).toBe("listening");
    fireEvent.click(screen.getByTestId("check-listener"));
    await flush();
    expect(screen.getByTestId("health-result").textContent).toContain(
      "Local bridge is healthy on port 52143! (Active: 0 downloads)",
    );
    expect(reread).toHaveBeenCalledTimes(1);
  });

  it("names the port the listener really took in every line", () => {
    render(
      <AutoDownloaderModal
        open
        onClose={() => {}}
        downloaderStats={stats({ listener_port: 52141 })}
        onReread={() => {}}
      />,
    );
    const dialog = screen.getByTestId("auto-download-modal");
    expect(screen.getByTestId("bridge-state").textContent).toContain("listening on 127.0.0.1:52141/handoff");
    expect(dialog.textContent).not.toContain("52140");
  });
});
