import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { PingSample } from "../bridge/records";
import { PingChart, cardPosition, chartPoints, chartRange, nearestIndex } from "./PingChart";

const sample = (i: number, ping: number, is_vpn = false): PingSample => ({
  id: i,
  ping_ms: ping,
  jitter_ms: 3,
  recorded_at: 1_700_000_000 + i * 300,
  formatted_time: "",
  is_vpn,
});

describe("ping chart geometry", () => {
  it("keeps the top at 100 ms when every ping is lower, and the floor 10 ms under the lowest", () => {
    expect(chartRange([20, 35, 50])).toEqual({ top: 100, bottom: 10 });
    expect(chartRange([5, 8])).toEqual({ top: 100, bottom: 0 });
    expect(chartRange([80, 240])).toEqual({ top: 240, bottom: 70 });
  });

  it("draws equal pings as a flat line across the plot", () => {
    const points = chartPoints([42, 42]);
    expect(points[0]).toEqual({ x: 20, y: points[1].y });
    expect(points[1].x).toBe(580);
    // 42 ms against a range of 32..100.
    expect(points[0].y).toBeCloseTo(110 - (10 / 68) * 90);
  });

  it("picks the nearest sample, the earlier one on a tie", () => {
    const xs = [20, 300, 580];
    expect(nearestIndex(xs, 0)).toBe(0);
    expect(nearestIndex(xs, 160)).toBe(0);
    expect(nearestIndex(xs, 161)).toBe(1);
    expect(nearestIndex(xs, 440)).toBe(1);
    expect(nearestIndex(xs, 600)).toBe(2);
  });

  it("places the card below a high sample and above a low one, inside the box", () => {
    const box = { width: 600, height: 164 };
    const card = { width: 148, height: 72 };
    // High sample near the left edge: clamped 8 px in, 12 px below.
    expect(cardPosition({ x: 20, y: 30 }, box, card)).toEqual({ left: 8, top: 10 + (30 / 130) * 144 + 12 });
    // Low sample at the right edge: above it, clamped to the right.
    const low = cardPosition({ x: 580, y: 100 }, box, card);
    expect(low.left).toBe(600 - 148 - 8);
    expect(low.top).toBeCloseTo(10 + (100 / 130) * 144 - 12 - 72);
  });
});

describe("ping chart", () => {
  it("asks for patience with fewer than two samples", () => {
    render(<PingChart samples={[sample(0, 20)]} />);
    expect(screen.getByText("Collecting 5-minute Cloudflare latency bursts...")).toBeTruthy();
  });

  it("marks VPN samples and shows the picked sample's card", () => {
    const { container } = render(<PingChart samples={[sample(0, 20), sample(1, 90, true), sample(2, 30)]} />);
    expect(screen.getByText("VPN sample")).toBeTruthy();
    expect(screen.getByText(/^Oldest: /)).toBeTruthy();
    expect(screen.getByText(/^Recent: /)).toBeTruthy();
    const hits = container.querySelectorAll(".ping-hit");
    expect(hits).toHaveLength(3);
    fireEvent.mouseEnter(hits[1]);
    const card = screen.getByRole("tooltip");
    expect(card.textContent).toContain("VPN");
    expect(card.textContent).toContain("Ping: 90 ms");
    expect(card.textContent).toContain("Jitter: ±3 ms");
    fireEvent.mouseLeave(container.querySelector("svg")!);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
