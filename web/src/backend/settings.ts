// Every outside host and key the pages use. Defaults are built in; a build
// may set the backend through VITE_BROLT_BACKEND_URL / VITE_BROLT_BACKEND_ANON_KEY,
// and the host program (or a test) may inject window.__BROLT_SETTINGS__
// before the pages' script runs, which wins over both.

export type PortalId = "telecomEgypt" | "vodafoneEgypt" | "orangeEgypt" | "etisalatEgypt";

export interface Portal {
  name: string; // the portal's host name, shown to the user
  url: string;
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
  makerSiteUrl: string; // the maker's web pages: join links, phone verification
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
}

declare global {
  interface Window {
    __BROLT_SETTINGS__?: Partial<PageSettings>;
  }
}

const DEFAULTS: PageSettings = {
  backendUrl: "https://backend.brolt.app",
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

export function pageSettings(): PageSettings {
  const merged = { ...DEFAULTS, ...buildTime(), ...injected() };
  merged.portals = { ...DEFAULTS.portals, ...(injected().portals ?? {}) };
  merged.backendUrl = merged.backendUrl.replace(/\/+$/, "");
  merged.webUrl = merged.webUrl.replace(/\/+$/, "");
  return merged;
}
