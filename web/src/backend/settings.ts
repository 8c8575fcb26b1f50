// Every outside host and key the pages use. Defaults are built in; a build
// may set the backend through VITE_BROLT_BACKEND_URL / VITE_BROLT_BACKEND_ANON_KEY,
// and the host program (or a test) may inject window.__BROLT_SETTINGS__
// before the pages' script runs, which wins over both.

export type PortalId = "telecomEgypt" | "vodafoneEgypt" | "orangeEgypt" | "etisalatEgypt";

export interface Portal {
  name: string; // the portal's host name, shown to the user
  url: string;
}

export interface ResolverEndpoint {
  primary: string; // IPv4 addresses given to the system's DNS
  secondary: string;
  url: string; // JSON lookup endpoint, without the query
}

export interface LatencyTargets {
  regionPingUrl: string; // "{region}" stands for the region id
  resolvers: Record<string, ResolverEndpoint>;
  // When set, every resolver's lookup endpoint, "{resolver}" standing for its id.
  resolverUrl?: string;
  dnsProbeName: string; // the name looked up, type A, at every resolver
}

export interface PageSettings {
  backendUrl: string; // no trailing slash
  anonKey: string;
  // Administrative boundaries service, and the code-hosting site whose
  // download links are rewritten to its large-file media host.
  boundariesUrl: string;
  codeHostSitePrefix: string;
  codeHostMediaPrefix: string;
  faviconUrl: string; // favicon service endpoint, takes ?domain=&sz=
  makerSiteUrl: string; // the maker's web pages: join links, phone verification, privacy policy, methodology
  // The district map: vector tiles (TileJSON at /planet, glyphs at /fonts),
  // the dark style document and its sprite, satellite imagery tiles.
  mapTilesUrl: string;
  darkStyleUrl: string;
  darkSpriteUrl: string;
  satelliteTilesUrl: string;
  linkdotnetDomain: string; // web domain of Orange Egypt's former brand
  portals: Record<PortalId, Portal>;
  ispLogoDomains: Record<string, string>; // logo key -> domain, over the built-in table
  webUrl: string; // the maker's web pages (/my-brolt), no trailing slash
  extensionStoreUrl: string; // the browser extension's page in the Chrome Web Store
  latencyTargets: LatencyTargets;
  // Hosts of the shield's four probe targets, as the program probes them.
  shieldProbeHosts: string[];
  // Where the program keeps the optimizer's restore point, as shown to users.
  optimizerSnapshotPath: string;
}

declare global {
  interface Window {
    __BROLT_SETTINGS__?: Partial<PageSettings>;
  }
}

const DEFAULTS: PageSettings = {
  backendUrl: "https://brolt.supabase.co",
  anonKey: "",
  boundariesUrl: "https://www.geoboundaries.org",
  codeHostSitePrefix: "https://github.com/",
  codeHostMediaPrefix: "https://media.githubusercontent.com/media/",
  faviconUrl: "https://www.google.com/s2/favicons",
  makerSiteUrl: "https://brolt.app",
  mapTilesUrl: "https://tiles.openfreemap.org",
  darkStyleUrl: "https://openmaptiles.github.io/dark-matter-gl-style/style-cdn.json",
  darkSpriteUrl: "https://openmaptiles.github.io/dark-matter-gl-style/sprite",
  satelliteTilesUrl: "https://server.arcgisonline.com",
  linkdotnetDomain: "link.net",
  portals: {
    telecomEgypt: { name: "my.te.eg", url: "https://my.te.eg/echannel/#/login" },
    vodafoneEgypt: { name: "web.vodafone.com.eg", url: "https://web.vodafone.com.eg/" },
    orangeEgypt: { name: "www.orange.eg", url: "https://www.orange.eg/" },
    etisalatEgypt: { name: "www.etisalat.eg", url: "https://www.etisalat.eg/" },
  },
  ispLogoDomains: {},
  webUrl: "https://brolt.app",
  extensionStoreUrl: "https://chromewebstore.google.com/detail/oaehkbmflcgpjjdimnpifldhcgkeaoil",
  latencyTargets: {
    regionPingUrl: "https://ec2.{region}.amazonaws.com/ping",
    resolvers: {
      cloudflare: { primary: "1.1.1.1", secondary: "1.0.0.1", url: "https://cloudflare-dns.com/dns-query" },
      google: { primary: "8.8.8.8", secondary: "8.8.4.4", url: "https://dns.google/resolve" },
      "cf-security": { primary: "1.1.1.2", secondary: "1.0.0.2", url: "https://security.cloudflare-dns.com/dns-query" },
      adguard: { primary: "94.140.14.14", secondary: "94.140.15.15", url: "https://dns.adguard-dns.com/resolve" },
    },
    dnsProbeName: "example.com",
  },
  shieldProbeHosts: ["www.roblox.com", "tr.rbxcdn.com", "setup.rbxcdn.com", "discord.com"],
  optimizerSnapshotPath: "C:\\ProgramData\\Brolt\\optimizer_snapshot.json",
};

function buildTime(): Partial<PageSettings> {
  const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};
  const out: Partial<PageSettings> = {};
  if (env.VITE_BROLT_BACKEND_URL) out.backendUrl = env.VITE_BROLT_BACKEND_URL;
  if (env.VITE_BROLT_BACKEND_ANON_KEY) out.anonKey = env.VITE_BROLT_BACKEND_ANON_KEY;
  return out;
}

function injected(): Partial<PageSettings> {
  if (typeof window === "undefined") return {};
  const s = window.__BROLT_SETTINGS__;
  return s && typeof s === "object" ? s : {};
}

function latencyTargets(given: Partial<LatencyTargets> | undefined): LatencyTargets {
  const base = DEFAULTS.latencyTargets;
  const resolvers: Record<string, ResolverEndpoint> = {};
  for (const [id, r] of Object.entries(base.resolvers)) {
    const over = { ...r, ...(given?.resolvers?.[id] ?? {}) };
    if (given?.resolverUrl) over.url = given.resolverUrl.split("{resolver}").join(id);
    resolvers[id] = over;
  }
  return {
    regionPingUrl: given?.regionPingUrl || base.regionPingUrl,
    resolvers,
    dnsProbeName: given?.dnsProbeName || base.dnsProbeName,
  };
}

export function pageSettings(): PageSettings {
  const merged = { ...DEFAULTS, ...buildTime(), ...injected() };
  merged.portals = { ...DEFAULTS.portals, ...(injected().portals ?? {}) };
  merged.latencyTargets = latencyTargets(injected().latencyTargets);
  merged.backendUrl = merged.backendUrl.replace(/\/+$/, "");
  merged.webUrl = merged.webUrl.replace(/\/+$/, "");
  const hosts: unknown = merged.shieldProbeHosts;
  if (!Array.isArray(hosts) || hosts.length !== 4 || !hosts.every((h) => typeof h === "string" && h)) {
    merged.shieldProbeHosts = DEFAULTS.shieldProbeHosts;
  }
  return merged;
}
