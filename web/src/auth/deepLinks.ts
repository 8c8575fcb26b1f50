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
  // A link of a known kind that could not be read; `note` opens its console
  // line, `shown` is the link without its query and fragment (which may carry
  // a sign-in code) and `reason` why it was refused.
  | { kind: "unreadable"; note: string; shown: string; reason: string }
  | { kind: "ignored" };

function read(link: string, host: string): URL {
  let url: URL;
  try {
    url = new URL("https://" + link.slice("brolt://".length));
  } catch {
    // The parser's own message may repeat the whole link.
    throw new Error("not a valid URL");
  }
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

// The link up to its query or fragment, for a log line.
export function linkForLog(link: string): string {
  const cut = link.search(/[?#]/);
  return cut < 0 ? link : link.slice(0, cut);
}

function unreadable(note: string, link: string, error: unknown): DeepLink {
  const reason = error instanceof Error ? error.message : "unreadable";
  return { kind: "unreadable", note, shown: linkForLog(link), reason };
}

export function parseDeepLink(link: unknown): DeepLink {
  if (typeof link !== "string") return { kind: "ignored" };
  if (link.startsWith(AUTH_CALLBACK)) {
    let url: URL;
    try {
      url = read(link, "auth-callback");
    } catch (error) {
      return unreadable("Failed to parse deep link URL:", link, error);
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
      return unreadable("Failed to parse join-household deep link URL:", link, error);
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
