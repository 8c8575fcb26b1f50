// Which window the page runs in, what the page address asks for, and whether
// the page starts as visible.

export const DASHBOARD = "dashboard";
export const MAIN = "main";

export interface PageQuery {
  window: string | null;
  tab: string;
  fastPoll: boolean;
  autostart: boolean;
  minimized: boolean;
  beta: boolean;
}

export function readPageQuery(search: string): PageQuery {
  const params = new URLSearchParams(search);
  return {
    window: params.get("window"),
    tab: params.get("tab") || "overview",
    fastPoll: search.includes("fast_poll=1"),
    autostart: params.get("autostart") === "1",
    minimized: search.includes("minimized"),
    beta: params.get("beta") === "1" || params.get("beta") === "true",
  };
}

// The query's window, else the web view's own label, else "main".
export function resolveLabel(query: PageQuery, webviewLabel: string | null | undefined): string {
  if (query.window) return query.window;
  if (webviewLabel) return webviewLabel;
  return MAIN;
}

export function initialVisibility(
  query: PageQuery,
  webviewLabel: string | null | undefined,
  documentShown: boolean,
): boolean {
  if (query.window === DASHBOARD || query.autostart || query.minimized || webviewLabel === DASHBOARD) return false;
  return documentShown;
}

export function documentShown(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "visible" && !document.hidden;
}
