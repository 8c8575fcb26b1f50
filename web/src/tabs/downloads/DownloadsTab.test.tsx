import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadTask } from "../../bridge/records";
import { downloadTask as task, downloaderStats as stats } from "../../testing/downloaderRecords";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { settle as flush } from "../../testing/pageStart";
import { DownloadsTab } from "./DownloadsTab";

let fake: FakeBridge;
let current: DownloadTask | null;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("brolt-lang", "en");
  current = task({ status: "idle", id: "", filename: "", dest_path: "" });
  fake = installFakeBridge({
    commands: {
      get_downloader_state: () => current,
      get_downloader_stats: () => stats(),
      get_downloader_history: () => [],
      get_download_directory: () => ({ path: "/home/me/Downloads", free_bytes: 0 }),
      clear_downloader_state: () => null,
      cancel_segmented_download: () => null,
    },
  });
});

afterEach(() => {
  fake.remove();
  vi.useRealTimers();
});

const loads = () => fake.callsOf("get_downloader_state").length;

describe("downloads tab", () => {
  it("reloads every 6 s when idle and every 2 s while a download is active", async () => {
    render(<DownloadsTab latestPing={null} latestDownloadMbps={null} onOpenAutoDownload={() => {}} />);
    await flush();
    expect(loads()).toBe(1);
    await flush(5_900);
    expect(loads()).toBe(1);
    await flush(200);
    expect(loads()).toBe(2);

    // A download started elsewhere arrives by event: a load at once, then every 2 s.
    current = task();
    await act(async () => fake.fire("downloader-progress", current));
    await flush();
    expect(loads()).toBe(3);
    await flush(2_000);
    expect(loads()).toBe(4);
    expect(screen.getByTestId("task-card").dataset.status).toBe("downloading");
    // No dismiss while it runs; the folder cannot change either.
    expect(screen.queryByTestId("dismiss-card")).toBeNull();
    expect(screen.getByTestId<HTMLButtonElement>("change-folder").disabled).toBe(true);
    expect(screen.getByTestId("folder-free").textContent).toBe("0 B free");
  });

  it.each([
    { message: "A download is already in progress", marksDeclined: false },
    // A URL the probe turns down: the program marks its own task declined first.
    { message: "Server answered HTTP 404", marksDeclined: true },
  ])(
    "a refused start shows the program's message once and keeps the earlier card ($message)",
    async ({ message, marksDeclined }) => {
      current = task({ status: "completed", percent: 100, downloaded_bytes: 100 });
      fake.commands.start_segmented_download = ({ url }) => {
        if (marksDeclined) {
          current = task({
            id: "t9",
            url: String(url),
            filename: "",
            status: "declined",
            error: message,
            total_bytes: 0,
          });
          fake.fire("downloader-progress", current);
        }
        throw message;
      };
      render(<DownloadsTab latestPing={90} latestDownloadMbps={100} onOpenAutoDownload={() => {}} />);
      await flush();
      const input = screen.getByPlaceholderText("https://example.com/file.iso");
      fireEvent.change(input, { target: { value: "  https://mirror.example/a.iso  " } });
      // The automatic count is 8 here; the user's choice of 1 is what goes.
      expect(screen.getByRole("option", { name: "Auto (8x - Recommended)" })).toBeTruthy();
      fireEvent.change(screen.getByRole("combobox"), { target: { value: "1" } });
      fireEvent.click(screen.getByTestId("start-download"));
      await flush();
      expect(fake.callsOf("start_segmented_download")).toEqual([
        { url: "https://mirror.example/a.iso", filename: null, connections: 1 },
      ]);
      expect(screen.getByTestId("start-error").textContent).toBe(message);
      expect(screen.getByTestId("task-card").dataset.status).toBe("completed");
      await flush(6_000);
      expect(screen.getByTestId("task-card").dataset.status).toBe("completed");
      expect(screen.getAllByText(message)).toHaveLength(1);
      // A download handed over from the browser afterwards shows as usual.
      current = task({ id: "t10", url: "https://other.example/b.iso" });
      await act(async () => fake.fire("downloader-progress", current));
      expect(screen.getByTestId("task-card").dataset.status).toBe("downloading");
    },
  );

  it("says the folder is not known when the program does not answer, and shows it once it does", async () => {
    let answer = false;
    fake.commands.get_download_directory = () => {
      if (!answer) throw "no answer";
      return { path: "/home/me/Downloads", free_bytes: 1024 };
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<DownloadsTab latestPing={null} latestDownloadMbps={null} onOpenAutoDownload={() => {}} />);
    expect(screen.getByTestId("folder-path").textContent).toBe("Loading…");
    await flush();
    expect(screen.getByTestId("folder-path").textContent).toBe("N/A");
    answer = true;
    await flush(6_000);
    expect(screen.getByTestId("folder-path").textContent).toBe("/home/me/Downloads");
  });

  it("drops a probe answer that arrives after the start, and the probe line on cancel", async () => {
    let answer: (v: unknown) => void = () => {};
    fake.commands.probe_download_url = () => new Promise((r) => (answer = r));
    fake.commands.start_segmented_download = () => (current = task({ status: "probing", id: "t2" }));
    render(<DownloadsTab latestPing={null} latestDownloadMbps={null} onOpenAutoDownload={() => {}} />);
    await flush();
    const input = screen.getByPlaceholderText("https://example.com/file.iso");
    fireEvent.change(input, { target: { value: "https://mirror.example/big.iso" } });
    // Leaving the box for the start button probes; the start goes first.
    fireEvent.blur(input);
    fireEvent.click(screen.getByTestId("start-download"));
    await flush();
    await act(async () => answer({ status: "ready", content_length: 41_943_040 }));
    await flush();
    expect(screen.getByTestId("task-card").dataset.status).toBe("probing");
    expect(screen.queryByTestId("probe-line")).toBeNull();
    fireEvent.click(screen.getByTestId("cancel-download"));
    await flush();
    expect(screen.queryByTestId("probe-line")).toBeNull();
  });

  it("a started download becomes the card; a finished card is dismissed through the program", async () => {
    fake.commands.start_segmented_download = () => (current = task({ status: "probing", id: "t2" }));
    fake.commands.probe_download_url = () => ({ status: "ready", content_length: 5_000_000 });
    render(<DownloadsTab latestPing={90} latestDownloadMbps={null} onOpenAutoDownload={() => {}} />);
    await flush();
    const input = screen.getByPlaceholderText("https://example.com/file.iso");
    fireEvent.change(input, { target: { value: "https://mirror.example/small.zip" } });
    // A probe on leaving the box: the small size makes the automatic count 2.
    fireEvent.blur(input);
    await flush();
    expect(screen.getByTestId("probe-line").textContent).toBe("Probe Status: ready · Size: 4.77 MB");
    fireEvent.click(screen.getByTestId("start-download"));
    await flush();
    expect(fake.callsOf("start_segmented_download")[0].connections).toBe(2);
    expect(screen.getByTestId("task-card").dataset.status).toBe("probing");
    expect(screen.queryByTestId("probe-line")).toBeNull();

    const done = task({
      id: "t2",
      status: "completed",
      percent: 100,
      downloaded_bytes: 100,
      segments: [
        {
          index: 0,
          start_byte: 0,
          end_byte: 49,
          downloaded_bytes: 50,
          total_bytes: 50,
          percent: 100,
          speed_bps: 0,
          completed: true,
        },
        {
          index: 1,
          start_byte: 50,
          end_byte: 99,
          downloaded_bytes: 50,
          total_bytes: 50,
          percent: 100,
          speed_bps: 0,
          completed: true,
        },
      ],
      worker_logs: ["[T+0.01s] Worker #0: Started Segment #0 (bytes 0..49)"],
      est_time_saved_secs: 75.4,
    });
    current = done;
    await act(async () => fake.fire("downloader-progress", done));
    expect(screen.getByText("Active Segment Workers (2)")).toBeTruthy();
    expect(screen.getByText("Conn #2")).toBeTruthy();
    expect(screen.getByTestId("worker-log").textContent).toContain("Started Segment #0");
    expect(screen.getByText("1m 15s")).toBeTruthy();

    current = task({ status: "idle", id: "" });
    fireEvent.click(screen.getByTestId("dismiss-card"));
    await flush();
    expect(fake.callsOf("clear_downloader_state")).toHaveLength(1);
    expect(screen.queryByTestId("task-card")).toBeNull();
  });

  it("lists the history with kinds, folders and counts", async () => {
    fake.commands.get_downloader_history = () => [
      {
        id: "h1",
        filename: "movie.MKV",
        size_bytes: 1_073_741_824,
        connections: 8,
        avg_speed_bps: 10_485_760,
        est_time_saved_secs: 0,
        completed_at: 1_800_000_000,
        dest_path: "C:\\Users\\me\\Downloads\\movie.MKV",
      },
      {
        id: "h2",
        filename: "README",
        size_bytes: 10,
        connections: 1,
        avg_speed_bps: 5,
        est_time_saved_secs: 4.5,
        completed_at: 1_800_000_100,
        dest_path: "README",
      },
    ];
    fake.commands.get_downloader_stats = () =>
      stats({ total_bytes_downloaded: 1_073_741_834, completed_count: 2, total_est_seconds_saved: 75.4 });
    render(<DownloadsTab latestPing={null} latestDownloadMbps={null} onOpenAutoDownload={() => {}} />);
    await flush();
    const rows = screen
      .getAllByTestId("history-row")
      .map((r) => Array.from(r.querySelectorAll("td")).map((td) => td.textContent));
    expect(rows[0].slice(0, 6)).toEqual([
      "MKV Video",
      "movie.MKVC:\\Users\\me\\Downloads",
      "1 GB",
      "8x",
      "10 MB/s",
      "—",
    ]);
    expect(rows[1].slice(0, 6)).toEqual(["FILE File", "READMEREADME", "10 B", "1x", "5 B/s", "4.5s"]);
    expect(screen.getByTestId("history-count").textContent).toBe("2 completed");
    expect(screen.getByTestId("stat-total").textContent).toBe("1 GB");
    expect(screen.getByTestId("stat-saved").textContent).toBe("1m 15s");
  });

  it("shows file names and folders in the order they are stored", async () => {
    current = task({
      status: "completed",
      filename: "invoice\u202Efdp.exe",
      dest_path: "/home/me/Downloads/invoice\u202Efdp.exe",
    });
    fake.commands.get_downloader_history = () => [
      {
        id: "h1",
        filename: "photo\u2067gpj.scr",
        size_bytes: 1,
        connections: 1,
        avg_speed_bps: 1,
        est_time_saved_secs: 0,
        completed_at: 1_800_000_000,
        dest_path: "/home/me/\u202Eevil/photo\u2067gpj.scr",
      },
    ];
    render(<DownloadsTab latestPing={null} latestDownloadMbps={null} onOpenAutoDownload={() => {}} />);
    await flush();
    expect(screen.getByTestId("task-name").textContent).toBe("invoice‹U+202E›fdp.exe");
    expect(screen.getByTestId("task-card").textContent).toContain("/home/me/Downloads/invoice‹U+202E›fdp.exe");
    const [row] = screen.getAllByTestId("history-row");
    const file = row.querySelectorAll("td")[1];
    expect(file.textContent).toBe("photo‹U+2067›gpj.scr/home/me/‹U+202E›evil");
    expect(file.querySelector("[title]")?.getAttribute("title")).toBe("/home/me/‹U+202E›evil/photo‹U+2067›gpj.scr");
    // The kind comes from the stored name's real extension.
    expect(row.querySelector("td")?.textContent).toBe("SCR SCR File");
  });

  it("the auto-downloader button asks the frame for its dialog", async () => {
    const open = vi.fn();
    render(<DownloadsTab latestPing={null} latestDownloadMbps={null} onOpenAutoDownload={open} />);
    await flush();
    fireEvent.click(screen.getByTestId("open-auto-download"));
    expect(open).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId("auto-download-modal")).toBeNull();
  });
});
