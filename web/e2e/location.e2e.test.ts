// The location picker in the browser over the real program, with the map's
// hosts on a loopback fixture server and WebGL from chromium's software
// renderer.
import type { Page } from "playwright-core";
import type { TestContext } from "vitest";
import { startMapFixtureServer } from "../../testing/servers/map_fixture_server.mjs";
import { haversineMeters } from "../src/geo/geometry";
import { it, type Flow } from "./flow";

// The picker alone in a bench of the test's own, over map hosts of its own.
async function openPicker({ openBench, onTestFinished }: Pick<TestContext & Flow, "openBench" | "onTestFinished">) {
  const maps = await startMapFixtureServer();
  onTestFinished(() => maps.close());
  const bench = await openBench({ env: maps.env, page: "e2e/pages/picker.html" });
  return { bench, maps, page: bench.main };
}

const map = (page: Page) => page.locator('[data-testid="district-map"]');
const point = async (page: Page, attr: string) =>
  (await map(page).getAttribute(attr))!.split(",").map(Number) as [number, number];

it("draws the dark vector style from the map hosts and saves a district picked from the list", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const { bench, maps, page } = await openPicker({ openBench, onTestFinished });
  await map(page).and(page.locator('[data-ready="vector"]')).waitFor({ timeout: 30_000 });
  // The map library asks for the tiles on its next frame, after data-ready.
  await expect.poll(() => maps.requests).toEqual(expect.arrayContaining(["/styles/dark-matter.json", "/planet"]));
  await expect.poll(() => maps.requests.some((p) => p.startsWith("/planet/"))).toBe(true);

  // The synthetic Cairo districts lie within the 40 km around the IP zone.
  const options = await page
    .locator('[data-testid="nearby-list"] option')
    .evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
  expect(options).toEqual(expect.arrayContaining(["", "EG010101", "EG010102", "EG010201"]));
  expect(options).not.toContain("EG290101");
  await page.selectOption('[data-testid="nearby-list"]', "EG010102");
  await expect.poll(() => page.locator('[data-testid="map-label"]').textContent()).toBe("المطرية · Cairo East");
  await expect.poll(() => page.locator('[data-testid="picked-district"]').textContent()).toContain("EG010102");

  await page.locator('[data-testid="confirm-location"]').click();
  await expect.poll(() => page.locator('[data-testid="verified"]').textContent()).toBe("EG010102 المطرية · Cairo East");
  const save = bench.callsOf("save_location_and_isp");
  expect(save.map((c) => [c.args, c.answer.ok])).toEqual([
    [{ district: "EG010102", isp: "WE", city: "Cairo", country: "EG" }, true],
  ]);
  // Read back from the program's settings.
  const meta = await bench.harness.call("main", "get_connection_meta", {});
  expect(meta.value).toMatchObject({ district: "EG010102", isp: "WE", city: "Cairo", country: "EG" });
  expect(
    await page.evaluate(() => [
      localStorage.getItem("broltLocationVerified"),
      localStorage.getItem("broltLocationMethod"),
    ]),
  ).toEqual(["true", "ip_bounded"]);
});

it("holds the map centre on the geofence when it is dragged past it", async ({ openBench, onTestFinished, expect }) => {
  const { page } = await openPicker({ openBench, onTestFinished });
  await map(page).and(page.locator("[data-ready]")).waitFor({ timeout: 30_000 });
  const base = await point(page, "data-base");
  const box = (await map(page).boundingBox())!;
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  // Pull the map west, several times, so its centre goes far east.
  for (let i = 0; i < 3; i++) {
    await page.mouse.move(x + 150, y);
    await page.mouse.down();
    await page.mouse.move(x - 150, y, { steps: 12 });
    await page.mouse.up();
  }
  await expect
    .poll(async () => {
      const c = await point(page, "data-center");
      return Math.round(haversineMeters(base[0], base[1], c[0], c[1]) / 1000);
    })
    .toBe(40);
  const centre = await point(page, "data-center");
  expect(centre[1]).toBeGreaterThan(base[1]);
  expect(Math.abs(centre[0] - base[0])).toBeLessThan(0.02);
});

it("shows the map in both styles and the phone check, in English and Arabic", async ({
  openBench,
  onTestFinished,
  expect,
}) => {
  const { bench, maps, page } = await openPicker({ openBench, onTestFinished });
  for (const lang of ["en", "ar"] as const) {
    if (lang === "ar") {
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("brolt-lang-change", { detail: "ar" })));
      await expect.poll(() => page.evaluate(() => document.documentElement.dir)).toBe("rtl");
    }
    await page.getByRole("tab").first().click();
    await map(page).and(page.locator('[data-ready="vector"]')).waitFor({ timeout: 30_000 });
    if ((await map(page).getAttribute("data-layer")) === "satellite")
      await page.locator('[data-testid="map-layer"]').click();
    await map(page).and(page.locator('[data-tiles="dark"]')).waitFor({ timeout: 30_000 });
    await bench.screenshot(page, `location-map-dark-${lang}`);

    await page.locator('[data-testid="map-layer"]').click();
    await expect.poll(() => map(page).getAttribute("data-layer")).toBe("satellite");
    await expect
      .poll(() => maps.requests.some((p) => p.startsWith("/ArcGIS/rest/services/World_Imagery/MapServer/tile/")))
      .toBe(true);
    await map(page).and(page.locator('[data-tiles="satellite"]')).waitFor({ timeout: 30_000 });
    // Loaded imagery still fades in for a moment; the picture waits until it is whole.
    await expect
      .poll(() =>
        page.evaluate(() => {
          const tiles = [...document.querySelectorAll<HTMLElement>(".leaflet-tile")];
          return tiles.length > 0 && tiles.every((t) => getComputedStyle(t).opacity === "1");
        }),
      )
      .toBe(true);
    await bench.screenshot(page, `location-map-satellite-${lang}`);

    await page.getByRole("tab").nth(1).click();
    await page.locator('[data-testid="phone-qr"]').waitFor({ timeout: 30_000 });
    // The code is drawn in the page: nothing about the session leaves for an image service.
    expect(await page.locator('[data-testid="phone-qr"]').getAttribute("src")).toMatch(/^data:image\/png;base64,/);
    await bench.screenshot(page, `location-phone-${lang}`);
  }
});
