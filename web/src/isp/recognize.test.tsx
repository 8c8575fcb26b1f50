import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { IspLogo } from "./IspLogo";
import {
  countryPolicy,
  hasSelfCarePortal,
  ispLogoUrl,
  recognizeIsp,
  resolveQuotaPolicy,
  selfCarePortal,
} from "./recognize";

afterEach(() => {
  delete window.__BROLT_SETTINGS__;
});

describe("recognizeIsp", () => {
  it.each([
    // [isp, as, org, hint, expected]
    ["TE Data", "", "", "EGY", "WE (Telecom Egypt)"],
    ["WebHost Ltd", "", "", "EG", null],
    ["WE Internet", "", "", "EG", "WE (Telecom Egypt)"],
    // "we" is a whole word: these name no Egyptian ISP.
    ["Sweden Broadband", "", "", "SE", null],
    ["Tower Networks", "", "", "", null],
    ["Midwest Power", "", "", "US", null],
    ["Orange", "", "", "MA", "Orange Maroc"],
    ["Orange", "", "", "FR", "Orange France"],
    ["Orange", "", "", "", "Orange Egypt"],
    ["", "AS7018 AT&T Services", "", "US", "AT&T"],
    // AS keys are prefix-like: as701 is inside AS7016.
    ["", "AS7016", "", "US", "Verizon"],
    ["Turkcell Superonline", "", "", "TR", "Turkcell Superonline"],
    ["Vodafone", "", "", "TUR", "Vodafone Turkey"],
    ["Vodafone", "", "", "", "Vodafone Egypt"],
    ["Some Net", "", "SFR", "FR", "SFR"],
    ["Sfrance Ltd", "", "", "FR", null],
    ["Telia", "", "Link Egypt", "", "Orange Egypt"],
    ["", "", "", "EG", null],
    [null, undefined, null, "EG", null],
    ["   ", "", "", "EG", null],
  ])("%j / %j / %j with hint %j -> %j", (isp, as, org, hint, expected) => {
    expect(recognizeIsp(isp, as, org, hint)).toBe(expected);
  });

  it("takes the former brand's domain from the settings", () => {
    expect(recognizeIsp("Acme", "", "mail.legacy-brand.example", "EG")).toBeNull();
    window.__BROLT_SETTINGS__ = { linkdotnetDomain: "legacy-brand.example" };
    expect(recognizeIsp("Acme", "", "mail.legacy-brand.example", "EG")).toBe("Orange Egypt");
  });
});

describe("quota policies", () => {
  it.each([
    // [code, isp, expected code, name, capped, source]
    ["TR", "Turkcell Superonline", "TR", "Turkey", false, "country_default"],
    ["EG", "Noor ADSL", "EG", "Noor ADSL", true, "isp_override"],
    ["EG", "TE Data", "EG", "Telecom Egypt (WE)", true, "isp_override"],
    ["EG", "Etisalat Egypt", "EG", "etisalat by e&", true, "isp_override"],
    ["SE", "Sweden Broadband", "SE", "Sweden", false, "country_default"],
    ["lb", "", "LB", "Lebanon", true, "country_default"],
    ["xx", "", "XX", "xx", false, "country_default"],
    ["", "", "UNKNOWN", "Auto-Detected Connection", false, "country_default"],
  ])("%s with %j", (code, isp, expectCode, name, capped, source) => {
    const p = resolveQuotaPolicy(code, isp, "", "");
    expect(p).toMatchObject({ code: expectCode, name, hasQuotaCap: capped, overrideSource: source });
    expect(p.quotaPolicy).toBe(capped ? "Capped" : "Unlimited");
    expect("capDetails" in p).toBe(capped);
  });

  it("returns copies, so a caller's change never reaches the table", () => {
    countryPolicy("EG").name = "changed";
    expect(countryPolicy("EG").name).toBe("Egypt");
  });
});

describe("self-care portals", () => {
  it.each([
    ["Vodafone Egypt", true],
    ["WE", true],
    ["e& Egypt", true],
    ["Sweden", false],
    ["", false],
    [null, false],
  ])("hasSelfCarePortal(%j) = %s", (name, expected) => {
    expect(hasSelfCarePortal(name)).toBe(expected);
  });

  it.each([
    ["Vodafone Egypt", "vodafoneEgypt"],
    ["Orange", "orangeEgypt"],
    ["etisalat by e&", "etisalatEgypt"],
    ["WE (Telecom Egypt)", "telecomEgypt"],
    ["Unknown ISP", "telecomEgypt"],
  ])("selfCarePortal(%j) is %s", (name, id) => {
    expect(selfCarePortal(name).id).toBe(id);
  });

  it("takes portal hosts from the settings; Telecom Egypt's opens its login page", () => {
    expect(selfCarePortal("WE").url).toMatch(/\/echannel\/#\/login$/);
    window.__BROLT_SETTINGS__ = { portals: { vodafoneEgypt: { name: "vf.test", url: "https://vf.test/" } } as never };
    expect(selfCarePortal("Vodafone")).toEqual({ id: "vodafoneEgypt", name: "vf.test", url: "https://vf.test/" });
  });
});

describe("ISP logos", () => {
  const domainOf = (name: string) => {
    const url = ispLogoUrl(name);
    return url ? new URL(url).searchParams.get("domain") : null;
  };

  it("picks the first row contained in the name, asking for a 64-pixel icon", () => {
    // "ee" comes before "free" and sits inside "Free (Iliad)".
    expect(domainOf("Free (Iliad)")).toBe(domainOf("EE"));
    expect(domainOf("Comcast Xfinity")).toBe(domainOf("xfinity"));
    expect(new URL(ispLogoUrl("Vodafone Egypt")!).searchParams.get("sz")).toBe("64");
    expect(ispLogoUrl("Nothing Known Here")).toBeNull();
    expect(ispLogoUrl("")).toBeNull();
  });

  it("builds the URL from the favicon service and domain settings", () => {
    window.__BROLT_SETTINGS__ = { faviconUrl: "https://icons.test/f", ispLogoDomains: { kpn: "kpn.test" } };
    expect(ispLogoUrl("KPN")).toBe("https://icons.test/f?domain=kpn.test&sz=64");
  });

  it("falls back to two letters when the image fails or there is no logo", () => {
    const { container, rerender } = render(<IspLogo name="Vodafone Egypt" size="lg" />);
    const img = container.querySelector("img")!;
    expect(img.getAttribute("alt")).toBe("Vodafone Egypt");
    expect(img.getAttribute("width")).toBe("28");
    act(() => {
      fireEvent.error(img);
    });
    const box = container.querySelector(".isp-logo-fallback") as HTMLElement;
    expect(box.textContent).toBe("Vo");
    expect(box.title).toBe("Vodafone Egypt");
    expect(box.style.width).toBe("28px");

    rerender(<IspLogo name="Zz Unknown" size="sm" />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("Zz");
  });
});
