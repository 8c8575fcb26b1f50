import { describe, expect, it } from "vitest";
import { saveArgs } from "./pickerSave";

describe("what goes to the program with a district", () => {
  it.each([
    ["WE", "Cairo", "EG", { district: "EG010102", isp: "WE", city: "Cairo", country: "EG" }],
    ["Auto-detected ISP", "Detected City", "", { district: "EG010102", isp: null, city: null, country: null }],
    [null, null, "EG", { district: "EG010102", isp: null, city: null, country: "EG" }],
  ])("isp %s, city %s, country %s", (isp, city, country, sent) =>
    expect(saveArgs("EG010102", isp, city, country)).toEqual(sent),
  );
});
