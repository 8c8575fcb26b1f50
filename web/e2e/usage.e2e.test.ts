// The usage tab over a real usage.db and the program's own totals.
import ar from "../src/i18n/ar.json";
import { it } from "./flow";
import { writeUsageDb } from "./usageDb";

const MIB = 1024 * 1024;

it("shows the totals and programs the program counts for each timeframe, in both languages", async ({
  openBench,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  const bench = await openBench({
    seed: (dataDir) =>
      writeUsageDb(dataDir, {
        usage: [
          { process: "chrome.exe", sent: 1 * MIB, received: 100 * MIB, at: now },
          { process: "Discord.exe", sent: 2 * MIB, received: 3 * MIB, at: now },
          { process: "steam.exe", sent: 0, received: 2048 * MIB, at: now - 3 * 86_400 },
        ],
      }),
  });
  const { dashboard } = bench;
  const rows = () =>
    dashboard
      .locator('[data-testid="us-table"] tbody tr')
      .evaluateAll((trs) => trs.map((tr) => tr.querySelector("bdi")?.textContent));
  const total = () => dashboard.locator('[data-testid="us-frame-total"]').textContent();

  await bench.showDashboard("usage");
  // The first answers take long on a loaded machine.
  await expect.poll(rows, { timeout: 60_000 }).toEqual(["chrome.exe", "Discord.exe"]);
  await expect.poll(total).toContain("Daily: 106 MB");
  const daily = bench
    .callsOf("get_network_usage_totals", "dashboard")
    .find((c) => (c.args as { timeframe?: string })?.timeframe === "daily");
  expect(daily?.answer.value).toMatchObject({ today_bytes: 106 * MIB, today_sent: 3 * MIB, today_received: 103 * MIB });
  await expect
    .poll(() => dashboard.locator('[data-testid="us-today"]').textContent())
    .toBe("Downloaded: 103 MBUploaded: 3 MB");
  // 100 MiB of 106 MiB today, printed with one decimal
  await expect
    .poll(() => dashboard.locator('[data-testid="us-table"] tbody tr').first().textContent())
    .toContain("95.3%");

  await dashboard.getByRole("tab", { name: "Weekly" }).click();
  await expect.poll(rows).toEqual(["steam.exe", "chrome.exe", "Discord.exe"]);
  await expect.poll(total).toContain("Past 7 days: 2.1 GB");
  // The tab's own asks carry a timeframe; the frame's refresh, which can come between, asks for today's.
  const frames = bench
    .callsOf("get_network_usage_totals", "dashboard")
    .map((c) => (c.args as { timeframe?: string }).timeframe)
    .filter(Boolean);
  expect(frames.at(-1)).toBe("weekly");

  await dashboard.getByRole("button", { name: "High usage" }).click();
  await expect.poll(rows).toEqual(["steam.exe", "chrome.exe"]);
  await dashboard.getByPlaceholder("Filter apps…").fill("CHROME");
  await expect.poll(rows).toEqual(["chrome.exe"]);

  // Arabic: right to left, the same figures, no raw keys.
  await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
  await expect.poll(() => dashboard.locator('[data-testid="tab-usage"]').getAttribute("dir")).toBe("rtl");
  await expect
    .poll(() => dashboard.locator('[data-testid="us-table"] thead').textContent())
    .toContain(ar.usage.colApplication);
  await expect.poll(rows).toEqual(["chrome.exe"]);
  await expect.poll(total).toContain("2.1 GB");
  expect(
    await dashboard.evaluate(() => /\b(usage|nav|common|compact)\.[a-zA-Z]+\b/.test(document.body.innerText)),
  ).toBe(false);
}, 180_000);

it("shows program names as they are stored: reordering characters as codes, markup as text, long names cut", async ({
  openBench,
  expect,
}) => {
  const now = Math.floor(Date.now() / 1000);
  const disguised = "evil\u202Egnp.exe";
  const markup = "<b>x</b></script><script>window.__pwned=1</script>";
  const long = "L".repeat(10_000);
  const bench = await openBench({
    seed: (dataDir) =>
      writeUsageDb(dataDir, {
        usage: [disguised, markup, long].map((process, i) => ({
          process,
          sent: 0,
          received: (3 - i) * MIB,
          at: now,
        })),
      }),
  });
  const { dashboard } = bench;
  const names = dashboard.locator('[data-testid="us-table"] tbody td.us-app bdi');
  await bench.showDashboard("usage");
  await expect.poll(() => names.count(), { timeout: 60_000 }).toBe(3);

  // Where each character of the first name is drawn, left to right.
  const drawnInOrder = () =>
    names.first().evaluate((bdi) => {
      const text = bdi.firstChild!;
      const range = document.createRange();
      const xs: number[] = [];
      for (let i = 0; i < text.textContent!.length; i++) {
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        xs.push(range.getBoundingClientRect().left);
      }
      return { text: text.textContent, inOrder: xs.every((x, i) => i === 0 || x > xs[i - 1]) };
    });
  const unharmed = () =>
    dashboard.evaluate(() => ({
      pwned: "__pwned" in window,
      elements: document.querySelectorAll('[data-testid="us-table"] tbody td.us-app :is(b, script)').length,
      wide: document.documentElement.scrollWidth > window.innerWidth,
    }));

  for (const lang of ["en", "ar"]) {
    if (lang === "ar")
      await dashboard.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
    await expect
      .poll(() => dashboard.locator('[data-testid="tab-usage"]').getAttribute("dir"))
      .toBe(lang === "ar" ? "rtl" : "ltr");
    expect(await drawnInOrder()).toEqual({ text: "evil‹U+202E›gnp.exe", inOrder: true });
    expect(await names.nth(1).textContent()).toBe(markup);
    expect(await names.nth(2).textContent()).toBe(long);
    expect(await unharmed()).toEqual({ pwned: false, elements: 0, wide: false });
    // The long name is cut inside its cell, whose tooltip holds it whole.
    const cell = dashboard.locator('[data-testid="us-table"] tbody td.us-app').nth(2);
    expect(await cell.evaluate((td) => td.scrollWidth > td.clientWidth)).toBe(true);
    expect(await cell.getAttribute("title")).toBe(long);
    await names.first().scrollIntoViewIfNeeded();
    await bench.screenshot(dashboard, `usage-names-${lang}`);
  }
}, 180_000);
