// Turns the free-text ISP, AS and organisation of an IP geolocation answer
// into a known ISP name, its quota policy, logo and self-care portal.
import { pageSettings, type Portal, type PortalId } from "../backend/settings";
import { rawText, revealControls, type Foreign } from "../text/bidi";
import countryPolicies from "./data/countryPolicies.json";
import ispPolicies from "./data/ispPolicies.json";
import logoDomains from "./data/logoDomains.json";
import recognizers from "./data/recognizers.json";
import selfCarePortals from "./data/selfCarePortals.json";

export interface QuotaPolicy {
  code: string;
  name: string;
  hasQuotaCap: boolean;
  quotaPolicy: "Capped" | "Unlimited";
  capDetails?: string;
  overrideSource: "isp_override" | "country_default";
}

// Names as the geo lookup, the program or the backend give them.
type Text = Foreign | null | undefined;
const plain = (t: Text) => rawText(t) ?? "";

interface Rule {
  isp: string;
  keys: string[];
  words?: string[];
  settingKeys?: "linkdotnetDomain"[];
  ispTextWord?: { word: string; unless: string };
}

const RECOGNIZERS = recognizers.recognizers as Record<string, Rule[]>;
const HINTS = recognizers.hints as Record<string, string>;

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// A whole word: not joined to a letter or digit on either side.
export function containsWord(text: string, word: string): boolean {
  return new RegExp(`(^|[^\\p{L}\\p{N}])${escapeRegExp(word)}($|[^\\p{L}\\p{N}])`, "u").test(text);
}

function ruleMatches(rule: Rule, matchText: string, ispText: string): boolean {
  if (rule.keys.some((k) => matchText.includes(k))) return true;
  if (rule.words?.some((w) => containsWord(matchText, w))) return true;
  if (rule.settingKeys) {
    const settings = pageSettings();
    if (rule.settingKeys.some((k) => settings[k] && matchText.includes(settings[k].toLowerCase()))) return true;
  }
  if (rule.ispTextWord) {
    // Whole word only: as a bare substring "we" would also claim Sweden,
    // Tower or Power for the Egyptian ISP.
    const { word, unless } = rule.ispTextWord;
    if (containsWord(ispText, word) && !ispText.includes(unless)) return true;
  }
  return false;
}

function runRecognizer(country: string, matchText: string, ispText: string): string | null {
  const rules = RECOGNIZERS[country];
  if (!rules) return null;
  if (country === "EG" && matchText.trim() === "") return null;
  for (const rule of rules) {
    if (ruleMatches(rule, matchText, ispText)) return rule.isp;
  }
  return null;
}

export function recognizeIsp(isp: Text, as: Text, org: Text, hint?: Text): string | null {
  if (!isp && !as && !org) return null;
  const i = plain(isp).trim();
  const a = plain(as).trim();
  const o = plain(org).trim();
  const matchText = [i, a, o].join(" ").toLowerCase();
  const ispText = i.toLowerCase();
  const h = plain(hint).trim().toUpperCase();
  if (h) {
    const key = HINTS[h] ?? h;
    const found = runRecognizer(key, matchText, ispText);
    if (found) return found;
  }
  for (const country of recognizers.order) {
    const found = runRecognizer(country, matchText, ispText);
    if (found) return found;
  }
  return null;
}

const ISP_POLICIES = new Map<string, QuotaPolicy>(
  ispPolicies.map((r) => [
    r.key,
    {
      code: "EG",
      name: r.name,
      hasQuotaCap: true,
      quotaPolicy: "Capped",
      capDetails: r.capDetails,
      overrideSource: "isp_override",
    },
  ]),
);

const COUNTRY_POLICIES = new Map<string, QuotaPolicy>([
  ...countryPolicies.capped.map((r): [string, QuotaPolicy] => [
    r.code,
    {
      code: r.code,
      name: r.name,
      hasQuotaCap: true,
      quotaPolicy: "Capped",
      capDetails: r.capDetails,
      overrideSource: "country_default",
    },
  ]),
  ...countryPolicies.unlimited.map((r): [string, QuotaPolicy] => [
    r.code,
    { code: r.code, name: r.name, hasQuotaCap: false, quotaPolicy: "Unlimited", overrideSource: "country_default" },
  ]),
]);

export function countryPolicy(code: Text): QuotaPolicy {
  if (!code) {
    return {
      code: "UNKNOWN",
      name: "Auto-Detected Connection",
      hasQuotaCap: false,
      quotaPolicy: "Unlimited",
      overrideSource: "country_default",
    };
  }
  const upper = plain(code).trim().toUpperCase();
  const row = COUNTRY_POLICIES.get(upper);
  if (row) return { ...row };
  return {
    code: upper,
    name: revealControls(code),
    hasQuotaCap: false,
    quotaPolicy: "Unlimited",
    overrideSource: "country_default",
  };
}

export function resolveQuotaPolicy(code: Text, isp: Text, as: Text, org: Text): QuotaPolicy {
  if (isp || as || org) {
    const recognized = recognizeIsp(isp, as, org, code);
    if (recognized && ISP_POLICIES.has(recognized)) return { ...ISP_POLICIES.get(recognized)! };
    const exact = plain(isp).trim();
    if (ISP_POLICIES.has(exact)) return { ...ISP_POLICIES.get(exact)! };
  }
  return countryPolicy(code);
}

const PORTAL_KEYS = ["telecom egypt", "te data", "we (telecom egypt)", "vodafone", "orange", "etisalat", "e&"];

export function hasSelfCarePortal(name: Text): boolean {
  if (!name) return false;
  const n = plain(name).trim().toLowerCase();
  return PORTAL_KEYS.some((k) => n.includes(k)) || containsWord(n, "we");
}

// The first row whose key equals the name or is contained in it.
function firstKeyRow<T extends { key: string }>(rows: readonly T[], name: string): T | undefined {
  const n = name.trim().toLowerCase();
  return rows.find((r) => n === r.key || n.includes(r.key));
}

export function selfCarePortal(name: Text): Portal & { id: PortalId } {
  const row = firstKeyRow(selfCarePortals as { key: string; portal: PortalId }[], plain(name));
  const id = row?.portal ?? "telecomEgypt";
  return { id, ...pageSettings().portals[id] };
}

const LOGO_ROWS = (logoDomains as [string, string][]).map(([key, domain]) => ({ key, domain }));

export function ispLogoUrl(name: Text): string | null {
  if (!name) return null;
  const row = firstKeyRow(LOGO_ROWS, plain(name));
  if (!row) return null;
  const settings = pageSettings();
  const domain = settings.ispLogoDomains[row.key] ?? row.domain;
  return `${settings.faviconUrl}?domain=${encodeURIComponent(domain)}&sz=64`;
}
