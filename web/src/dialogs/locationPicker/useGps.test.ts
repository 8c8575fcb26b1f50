import { act, renderHook } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { useGps } from "./useGps";

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

it("moves the geofence to a fix and logs its accuracy and radius, never where the computer is", async () => {
  const position = { coords: { latitude: 30.0444196, longitude: 31.2357116, accuracy: 1234 } };
  vi.stubGlobal("navigator", {
    ...navigator,
    permissions: { query: () => Promise.reject(new Error("none")) },
    geolocation: { getCurrentPosition: (ok: (p: typeof position) => void) => ok(position) },
  });
  const logged: string[] = [];
  vi.spyOn(console, "log").mockImplementation((...args: unknown[]) => void logged.push(args.map(String).join(" ")));
  const setBase = vi.fn();
  const setRadius = vi.fn();
  const { result } = renderHook(() => useGps(setBase, setRadius));

  act(() => result.current.requestGps());

  expect(setBase).toHaveBeenCalledWith([30.0444196, 31.2357116]);
  expect(result.current.gps).toBe("granted");
  expect(logged).toEqual([`[LocationPicker] GPS acquired: ±1234m (radius ${setRadius.mock.calls[0][0]}m)`]);
  expect(logged.join()).not.toMatch(/30\.04|31\.23/);
});
