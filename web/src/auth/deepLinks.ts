// Reading the brolt:// links the program hands to the pages. Only the two
// forms the pages know are taken: the sign-in callback and the household
// invitation; anything else, including look-alike hosts, is ignored.

export const AUTH_CALLBACK = "brolt://auth-callback";
export const JOIN_HOUSEHOLD = "brolt://join-household";

export type DeepLink =
  | { kind: "auth-code"; code: string }
  | { kind: "auth-tokens"; accessToken: string; refreshToken: string }
  | { kind: "join-household"; code: string }
  // A link of a known kind that carries nothing to act on.
  | { kind: "empty" }
  // A link of a known kind that could not be read; `note` opens its console line.
  | { kind: "unreadable"; note: string; error: unknown }
  | { kind: "ignored" };

function read(link: string, host: string): URL {
  const url = new URL("https://" + link.slice("brolt://".length));
  // "brolt://auth-callbackx.example" or "brolt://auth-callback@x" are other hosts.
  if (
    url.hostname !== host ||
    url.username ||
    url.password ||
    url.port ||
    (url.pathname !== "/" && url.pathname !== "")
  ) {
    throw new Error(`not a ${host} link`);
  }
  return url;
}

export function parseDeepLink(link: unknown): DeepLink {
  if (typeof link !== "string") return { kind: "ignored" };
  if (link.startsWith(AUTH_CALLBACK)) {
    let url: URL;
    try {
      url = read(link, "auth-callback");
    } catch (error) {
      return { kind: "unreadable", note: "Failed to parse deep link URL:", error };
    }
    const code = url.searchParams.get("code");
    if (code) return { kind: "auth-code", code };
    const fragment = new URLSearchParams(url.hash.replace(/^#/, ""));
    const accessToken = fragment.get("access_token");
    const refreshToken = fragment.get("refresh_token");
    if (accessToken && refreshToken) return { kind: "auth-tokens", accessToken, refreshToken };
    return { kind: "empty" };
  }
  if (link.startsWith(JOIN_HOUSEHOLD)) {
    let url: URL;
    try {
      url = read(link, "join-household");
    } catch (error) {
      return { kind: "unreadable", note: "Failed to parse join-household deep link URL:", error };
    }
    const code = url.searchParams.get("code")?.trim().toUpperCase();
    return code ? { kind: "join-household", code } : { kind: "empty" };
  }
  return { kind: "ignored" };
}

// The handler takes one link or the list a launch carried.
export function linkList(links: unknown): unknown[] {
  return Array.isArray(links) ? links : [links];
}
