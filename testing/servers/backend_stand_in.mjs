// The hosted backend as the pages reach it, on loopback, for page tests:
// REST tables (a small in-memory PostgREST), remote procedures, edge
// functions, the diagnostics bucket (private) and sign-in (password, and the
// code flow of e-mail links, reset links and providers), with every request
// recorded. Realtime channels are not served: the pages tolerate their
// socket failing.
//
//   const backend = await startBackendStandIn();
//   backend.seed("speed_tests", [{ id: 1, user_id: "u1", ... }]);
//   backend.rpc("submit_quota_telemetry", () => false);
//   ... point the pages at backend.url with backend.anonKey ...
//   backend.requestsTo("/rest/v1/rpc/submit_quota_telemetry");
//   await backend.close();
//
// Run alone: node testing/servers/backend_stand_in.mjs [--port N]
import crypto from "node:crypto";
import http from "node:http";
import { pathToFileURL } from "node:url";

/** Tables the pages use; others answer as PostgREST does for a missing relation. */
export const PAGE_TABLES = [
  "speed_tests",
  "isp_account_status",
  "households",
  "household_members",
  "household_invites",
  "household_device_usage",
  "beta_checklist_items",
  "beta_checklist_progress",
];

/** Buckets whose objects are never served at their public address. */
export const PRIVATE_BUCKETS = ["desktop-diagnostics"];

/**
 * @typedef {{ status?: number, body?: unknown, headers?: Record<string, string> }} Answer
 * @typedef {{
 *   method: string, path: string, search: string, query: Record<string, string>,
 *   headers: Record<string, string>, body: any, userId: string | null, sourceIp: string
 * }} RecordedRequest
 * @typedef {(req: RecordedRequest, args: any) => unknown} Handler
 * @typedef {{ id: string, email: string, password: string, user_metadata: Record<string, unknown>,
 *             app_metadata: Record<string, unknown>, created_at: string }} StandInUser
 */

/** Marks a handler's result as a full answer rather than a JSON value. */
export function answer(status, body, headers = {}) {
  return { __answer: true, status, body, headers };
}

const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD",
  "Access-Control-Allow-Headers":
    "apikey, authorization, x-client-info, content-type, prefer, accept, accept-profile, content-profile, x-upsert, cache-control, range, x-supabase-api-version",
  "Access-Control-Expose-Headers": "Content-Range, X-Supabase-Api-Version",
  "Access-Control-Max-Age": "600",
};

const b64url = (buf) => Buffer.from(buf).toString("base64url");

function pgError(status, code, message, details = null) {
  return answer(status, { code, message, details, hint: null });
}

// PostgREST's value syntax: in.(a,"b c",d)
function listValues(text) {
  const inner = text.replace(/^\(/, "").replace(/\)$/, "");
  const out = [];
  let cur = "";
  let quoted = false;
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (c === '"') quoted = !quoted;
    else if (c === "," && !quoted) {
      out.push(cur);
      cur = "";
    } else cur += c;
  }
  if (inner.length > 0) out.push(cur);
  return out;
}

function sameValue(rowValue, text) {
  if (rowValue === null || rowValue === undefined) return text === "null";
  if (typeof rowValue === "number") return rowValue === Number(text);
  if (typeof rowValue === "boolean") return String(rowValue) === text;
  return String(rowValue) === text;
}

function compare(rowValue, text) {
  if (typeof rowValue === "number") return rowValue - Number(text);
  const a = String(rowValue);
  return a < text ? -1 : a > text ? 1 : 0;
}

function filterMatches(row, column, expr) {
  const dot = expr.indexOf(".");
  let op = expr.slice(0, dot);
  let value = expr.slice(dot + 1);
  let negate = false;
  if (op === "not") {
    negate = true;
    const rest = value;
    op = rest.slice(0, rest.indexOf("."));
    value = rest.slice(rest.indexOf(".") + 1);
  }
  const v = row[column];
  let ok;
  switch (op) {
    case "eq": ok = sameValue(v, value); break;
    case "neq": ok = !sameValue(v, value); break;
    case "gt": ok = v != null && compare(v, value) > 0; break;
    case "gte": ok = v != null && compare(v, value) >= 0; break;
    case "lt": ok = v != null && compare(v, value) < 0; break;
    case "lte": ok = v != null && compare(v, value) <= 0; break;
    case "in": ok = listValues(value).some((x) => sameValue(v, x)); break;
    case "is":
      ok = value === "null" ? v === null || v === undefined : String(v) === value;
      break;
    default: throw new Error(`unsupported filter ${op}`);
  }
  return negate ? !ok : ok;
}

const RESERVED = new Set(["select", "order", "limit", "offset", "on_conflict", "columns"]);

function applyFilters(rows, query) {
  let out = rows;
  for (const [key, expr] of query.entries()) {
    if (RESERVED.has(key)) continue;
    out = out.filter((r) => filterMatches(r, key, expr));
  }
  return out;
}

function project(rows, select) {
  if (!select || select.trim() === "*") return rows.map((r) => ({ ...r }));
  const cols = select.split(",").map((c) => c.trim()).filter(Boolean);
  return rows.map((r) => Object.fromEntries(cols.map((c) => [c, r[c] ?? null])));
}

function order(rows, spec) {
  if (!spec) return rows;
  const keys = spec.split(",").map((part) => {
    const [col, dir = "asc"] = part.split(".");
    return { col, desc: dir === "desc" };
  });
  return [...rows].sort((a, b) => {
    for (const { col, desc } of keys) {
      const x = a[col];
      const y = b[col];
      if (x === y) continue;
      if (x == null) return 1;
      if (y == null) return -1;
      const c = x < y ? -1 : 1;
      return desc ? -c : c;
    }
    return 0;
  });
}

export async function startBackendStandIn(options = {}) {
  const anonKey = options.anonKey ?? "stand-in-anon-key";
  const secret = crypto.randomBytes(32);
  /** @type {RecordedRequest[]} */
  const requests = [];
  /** @type {Map<string, Record<string, any>[]>} */
  const tables = new Map((options.tables ?? PAGE_TABLES).map((t) => [t, []]));
  /** @type {Map<string, Handler>} */
  const rpcs = new Map([
    ["submit_latency_telemetry", (_r, a) => (Array.isArray(a?.p_samples) ? a.p_samples.length : 0)],
    ["submit_quota_telemetry", () => true],
    ["submit_dpi_telemetry", () => true],
    ["issue_device_trust_token", () => `trust-${crypto.randomUUID()}`],
    ["get_verification_session_status", () => []],
    ["join_household", (req, a) => joinHousehold(req, a)],
  ]);
  // Each household's home network: the address its owner's membership came
  // from, as this server saw it. Joins are compared with the address of their
  // own request, never with an address a client claims.
  /** @type {Map<string, string>} */
  const homeAddresses = new Map();
  const geo = {
    countryCode: "EG",
    country: "Egypt",
    countryName: "Egypt",
    isp: "TE Data",
    org: "TE Data",
    as: "AS8452 TE-AS",
    city: "Cairo",
    ip: "198.51.100.7",
    region: "C",
    ...(options.geo ?? {}),
  };
  /** @type {Map<string, Handler>} */
  const functions = new Map([
    ["geo", () => geo],
    [
      "create-verification-session",
      () => ({ ok: true, session_id: crypto.randomUUID(), expires_at: new Date(Date.now() + 600_000).toISOString() }),
    ],
  ]);
  /** @type {Map<string, Handler>} */
  const routes = new Map();
  /** @type {Map<string, Array<Handler>>} */
  const queued = new Map();
  /** @type {Map<string, {type: string, body: string}>} */
  const objects = new Map();
  /** @type {Map<string, StandInUser>} */
  const users = new Map();
  const refreshTokens = new Map();
  // The code flow: the last challenge an e-mail asked a link with, and the
  // one-time codes a link (or a provider) hands back.
  /** @type {Map<string, {challenge: string, method: string}>} */
  const challenges = new Map();
  /** @type {Map<string, {userId: string, challenge: string, method: string}>} */
  const authCodes = new Map();

  function sign(payload) {
    const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
    const body = b64url(JSON.stringify(payload));
    const sig = b64url(crypto.createHmac("sha256", secret).update(`${head}.${body}`).digest());
    return `${head}.${body}.${sig}`;
  }

  function verify(token) {
    const [head, body, sig] = String(token).split(".");
    if (!sig) return null;
    const expect = b64url(crypto.createHmac("sha256", secret).update(`${head}.${body}`).digest());
    if (expect !== sig) return null;
    const payload = JSON.parse(Buffer.from(body, "base64url").toString());
    return payload.exp * 1000 > Date.now() ? payload : null;
  }

  function publicUser(u) {
    return {
      id: u.id,
      aud: "authenticated",
      role: "authenticated",
      email: u.email,
      app_metadata: u.app_metadata,
      user_metadata: u.user_metadata,
      created_at: u.created_at,
      updated_at: new Date().toISOString(),
    };
  }

  function session(u) {
    const now = Math.floor(Date.now() / 1000);
    const refresh = crypto.randomBytes(16).toString("hex");
    refreshTokens.set(refresh, u.id);
    return {
      access_token: sign({
        aud: "authenticated",
        sub: u.id,
        email: u.email,
        role: "authenticated",
        iat: now,
        exp: now + 3600,
        session_id: crypto.randomUUID(),
      }),
      token_type: "bearer",
      expires_in: 3600,
      expires_at: now + 3600,
      refresh_token: refresh,
      user: publicUser(u),
    };
  }

  function addUser({ email, password = "password", id = crypto.randomUUID(), user_metadata = {}, provider = "email" }) {
    const u = {
      id,
      email,
      password,
      user_metadata: { ...user_metadata },
      app_metadata: { provider, providers: [provider] },
      created_at: new Date().toISOString(),
    };
    users.set(u.id, u);
    return publicUser(u);
  }

  function userOf(req) {
    const auth = req.headers.authorization ?? "";
    const claims = auth.startsWith("Bearer ") ? verify(auth.slice(7)) : null;
    return claims ? users.get(claims.sub) ?? null : null;
  }

  function handleAuth(req, route) {
    const grant = req.query.grant_type;
    if (route === "token" && req.method === "POST") {
      if (grant === "password") {
        const u = [...users.values()].find((x) => x.email === req.body?.email && x.password === req.body?.password);
        if (!u) return answer(400, { code: 400, error_code: "invalid_credentials", msg: "Invalid login credentials" });
        return session(u);
      }
      if (grant === "pkce") {
        const entry = authCodes.get(req.body?.auth_code);
        if (!entry) return answer(404, { code: 404, error_code: "flow_state_not_found", msg: "invalid flow state, no valid flow state found" });
        authCodes.delete(req.body.auth_code);
        const verifier = String(req.body?.code_verifier ?? "");
        const expect = entry.method === "plain" ? verifier : b64url(crypto.createHash("sha256").update(verifier).digest());
        if (!verifier || expect !== entry.challenge)
          return answer(400, { code: 400, error_code: "bad_code_verifier", msg: "code challenge does not match previously saved code verifier" });
        return session(users.get(entry.userId));
      }
      if (grant === "refresh_token") {
        const id = refreshTokens.get(req.body?.refresh_token);
        if (!id) return answer(400, { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token" });
        refreshTokens.delete(req.body.refresh_token);
        return session(users.get(id));
      }
      return answer(400, { code: 400, error_code: "unsupported_grant_type", msg: `unsupported grant ${grant}` });
    }
    if (route === "signup" && req.method === "POST") {
      if ([...users.values()].some((x) => x.email === req.body?.email))
        return answer(422, { code: 422, error_code: "user_already_exists", msg: "User already registered" });
      const pub = addUser({ email: req.body?.email, password: req.body?.password });
      return session(users.get(pub.id));
    }
    if ((route === "otp" || route === "recover") && req.method === "POST") {
      if (req.body?.code_challenge)
        challenges.set(String(req.body.email), { challenge: req.body.code_challenge, method: req.body.code_challenge_method ?? "s256" });
      return {};
    }
    if (route === "logout") return answer(204, null);
    if (route === "user") {
      const u = userOf(req);
      if (!u) return answer(401, { code: 401, error_code: "no_authorization", msg: "This endpoint requires a valid Bearer token" });
      if (req.method === "PUT") {
        Object.assign(u.user_metadata, req.body?.data ?? {});
        if (typeof req.body?.password === "string") u.password = req.body.password;
      }
      return publicUser(u);
    }
    return answer(404, { code: 404, msg: `no auth route ${route}` });
  }

  function joinHousehold(req, args) {
    if (!req.userId) return pgError(401, "42501", "permission denied: not signed in");
    const invite = tables
      .get("household_invites")
      .find((i) => i.code === args?.p_invite_code && !i.used_by && new Date(i.expires_at).getTime() > Date.now());
    if (!invite) return pgError(400, "P0001", "INVALID_INVITE: the code is unknown, used or expired");
    const home = homeAddresses.get(String(invite.household_id));
    if (home && home !== req.sourceIp) return pgError(400, "P0001", "IP_MISMATCH: not on the household's network");
    const members = tables.get("household_members");
    if (members.some((m) => m.user_id === req.userId)) return pgError(409, "23505", "already in a household");
    members.push({
      id: crypto.randomUUID(),
      household_id: invite.household_id,
      user_id: req.userId,
      device_ids: [args?.p_device_id ?? "unknown_dev"],
      joined_at: new Date().toISOString(),
      joined_from_ip: req.sourceIp,
    });
    invite.used_by = req.userId;
    return invite.household_id;
  }

  // Column defaults the real tables give.
  function withDefaults(name, row, req) {
    const now = new Date().toISOString();
    if (name === "household_members") {
      row.joined_at ??= now;
      if (!homeAddresses.has(String(row.household_id))) homeAddresses.set(String(row.household_id), req.sourceIp);
    }
    if (name === "household_invites" || name === "households") row.created_at ??= now;
    return row;
  }

  function handleTable(req, name) {
    const rows = tables.get(name);
    if (!rows) return pgError(404, "42P01", `relation "public.${name}" does not exist`);
    const q = new URLSearchParams(req.search);
    const prefer = req.headers.prefer ?? "";
    const wantsRows = prefer.includes("return=representation");
    const single = (req.headers.accept ?? "").includes("vnd.pgrst.object+json");
    const reply = (list, createdStatus) => {
      if (single) {
        if (list.length !== 1)
          return pgError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned", `The result contains ${list.length} rows`);
        return list[0];
      }
      if (createdStatus && !wantsRows) return answer(createdStatus, null);
      const range = list.length ? `0-${list.length - 1}/*` : "*/*";
      return answer(200, list, { "Content-Range": range });
    };

    if (req.method === "GET" || req.method === "HEAD") {
      let found = order(applyFilters(rows, q), q.get("order"));
      const offset = Number(q.get("offset") ?? 0);
      if (q.has("limit")) found = found.slice(offset, offset + Number(q.get("limit")));
      return reply(project(found, q.get("select")));
    }
    if (req.method === "POST") {
      const incoming = Array.isArray(req.body) ? req.body : [req.body ?? {}];
      const upsert = prefer.includes("resolution=merge-duplicates");
      const ignore = prefer.includes("resolution=ignore-duplicates");
      // Without on_conflict PostgREST merges on the primary key.
      const keys = (q.get("on_conflict") ?? "id").split(",").map((s) => s.trim());
      const written = [];
      for (const body of incoming) {
        const row = { ...body };
        const existing =
          upsert || ignore
            ? rows.find((r) => keys.every((k) => row[k] !== undefined && r[k] !== undefined && sameValue(r[k], String(row[k]))))
            : undefined;
        if (existing) {
          if (upsert) Object.assign(existing, row);
          written.push(existing);
          continue;
        }
        if (row.id === undefined) row.id = crypto.randomUUID();
        rows.push(withDefaults(name, row, req));
        written.push(row);
      }
      return reply(project(written, q.get("select")), 201);
    }
    if (req.method === "PATCH") {
      const hit = applyFilters(rows, q);
      for (const r of hit) Object.assign(r, req.body ?? {});
      return wantsRows ? reply(project(hit, q.get("select"))) : answer(204, null);
    }
    if (req.method === "DELETE") {
      const hit = new Set(applyFilters(rows, q));
      const kept = rows.filter((r) => !hit.has(r));
      rows.splice(0, rows.length, ...kept);
      return wantsRows ? reply(project([...hit], q.get("select"))) : answer(204, null);
    }
    return pgError(405, "PGRST000", `method ${req.method} not allowed`);
  }

  function handleStorage(req, rest) {
    if (rest.startsWith("object/public/") && req.method === "GET") {
      const key = rest.slice("object/public/".length);
      // Uploaded logs are private: a public address serves nothing.
      const obj = PRIVATE_BUCKETS.some((b) => key.startsWith(`${b}/`)) ? undefined : objects.get(key);
      return obj ? answer(200, obj.body, { "Content-Type": obj.type }) : answer(404, { statusCode: "404", error: "not_found", message: "Object not found" });
    }
    if (rest.startsWith("object/") && (req.method === "POST" || req.method === "PUT")) {
      const key = rest.slice("object/".length);
      if (objects.has(key) && req.method === "POST" && req.headers["x-upsert"] !== "true")
        return answer(409, { statusCode: "409", error: "Duplicate", message: "The resource already exists" });
      objects.set(key, { type: req.headers["content-type"] ?? "application/octet-stream", body: req.rawBody });
      return { Key: key, Id: crypto.randomUUID() };
    }
    return answer(404, { statusCode: "404", error: "not_found", message: "Not found" });
  }

  function route(req) {
    const scripted = queued.get(`${req.method} ${req.path}`);
    if (scripted?.length) return scripted.shift()(req, req.body);
    const custom = routes.get(`${req.method} ${req.path}`) ?? routes.get(`* ${req.path}`);
    if (custom) return custom(req, req.body);

    const p = req.path;
    if (p.startsWith("/rest/v1/rpc/")) {
      const name = p.slice("/rest/v1/rpc/".length);
      const fn = rpcs.get(name);
      if (!fn) return pgError(404, "PGRST202", `Could not find the function public.${name} in the schema cache`);
      return fn(req, req.body ?? {});
    }
    if (p.startsWith("/rest/v1/")) return handleTable(req, p.slice("/rest/v1/".length));
    if (p.startsWith("/functions/v1/")) {
      const fn = functions.get(p.slice("/functions/v1/".length));
      return fn ? fn(req, req.body) : answer(404, { error: "Requested function was not found" });
    }
    if (p.startsWith("/storage/v1/")) return handleStorage(req, p.slice("/storage/v1/".length));
    if (p.startsWith("/auth/v1/")) return handleAuth(req, p.slice("/auth/v1/".length));
    return answer(404, { message: "no route" });
  }

  const server = http.createServer((incoming, res) => {
    const chunks = [];
    incoming.on("data", (c) => chunks.push(c));
    incoming.on("end", async () => {
      if (incoming.method === "OPTIONS") {
        res.writeHead(204, CORS);
        res.end();
        return;
      }
      const url = new URL(incoming.url ?? "/", "http://stand-in");
      const rawBody = Buffer.concat(chunks).toString("utf8");
      let body = rawBody;
      if ((incoming.headers["content-type"] ?? "").includes("json") && rawBody) {
        try {
          body = JSON.parse(rawBody);
        } catch {
          body = rawBody;
        }
      } else if (!rawBody) body = null;
      /** @type {RecordedRequest & {rawBody: string}} */
      const req = {
        method: incoming.method ?? "GET",
        path: decodeURIComponent(url.pathname),
        search: url.search,
        query: Object.fromEntries(url.searchParams.entries()),
        headers: Object.fromEntries(Object.entries(incoming.headers).map(([k, v]) => [k, String(v)])),
        body,
        userId: null,
        sourceIp: incoming.socket.remoteAddress ?? "",
        rawBody,
      };
      req.userId = userOf(req)?.id ?? null;
      const { rawBody: _omit, ...recorded } = req;
      requests.push(recorded);

      let result;
      try {
        result = await route(req);
      } catch (e) {
        result = answer(500, { message: String(e?.message ?? e) });
      }
      const a = result && result.__answer ? result : { status: 200, body: result, headers: {} };
      const headers = { ...CORS, ...a.headers };
      if (a.body === null || a.body === undefined) {
        // A procedure or function may answer JSON null; 201 and 204 carry nothing.
        const json = a.status === 200;
        res.writeHead(a.status, json ? { "Content-Type": "application/json", ...headers } : headers);
        res.end(json ? "null" : undefined);
        return;
      }
      if (typeof a.body === "string" && headers["Content-Type"]) {
        res.writeHead(a.status, headers);
        res.end(a.body);
        return;
      }
      res.writeHead(a.status, { "Content-Type": "application/json", ...headers });
      res.end(JSON.stringify(a.body));
    });
  });

  // Clients keep idle connections about 4 s; a server that drops them at 5 s
  // races a client that picked one up on a loaded machine ("fetch failed").
  server.keepAliveTimeout = 65_000;
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", resolve);
  });
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  const url = `http://127.0.0.1:${port}`;

  const handlerOf = (v) => (typeof v === "function" ? v : () => v);

  return {
    url,
    port,
    anonKey,
    /** Every request so far, in arrival order. */
    requests,
    /** Requests to one path (no query), optionally of one method. */
    requestsTo(path, method) {
      return requests.filter((r) => r.path === path && (!method || r.method === method));
    },
    /**
     * The live rows of a table (changes show at once).
     * @returns {Record<string, any>[]}
     */
    table(name) {
      let rows = tables.get(name);
      if (!rows) tables.set(name, (rows = []));
      return rows;
    },
    seed(name, rows) {
      const t = this.table(name);
      t.splice(0, t.length, ...rows.map((r) => ({ ...r })));
    },
    /** Replaces a remote procedure; the handler gets (request, arguments). */
    rpc(name, handler) {
      rpcs.set(name, handlerOf(handler));
    },
    /** Replaces an edge function's answer. */
    fn(name, handler) {
      functions.set(name, handlerOf(handler));
    },
    /** Sets the geo function's answer fields. */
    setGeo(fields) {
      Object.keys(geo).forEach((k) => delete geo[k]);
      Object.assign(geo, fields);
    },
    /** Serves any other path (method "*" for all methods). */
    route(method, path, handler) {
      routes.set(`${method} ${path}`, handlerOf(handler));
    },
    /** One-shot answers for a method and path, used before anything else, in order. */
    queue(method, path, handler) {
      const key = `${method} ${path}`;
      if (!queued.has(key)) queued.set(key, []);
      queued.get(key).push(handlerOf(handler));
    },
    addUser,
    /**
     * The one-time code a sign-in link (or a provider) brings back for a user,
     * bound to a challenge: the one given (a provider's address carries it) or
     * the last one this e-mail asked a link with. The user is created when new.
     * @param {{ email: string, challenge?: string, method?: string }} link
     */
    authCode({ email, challenge = undefined, method = "s256" }) {
      const known = [...users.values()].find((u) => u.email === email);
      const id = known ? known.id : addUser({ email }).id;
      const asked = challenge ? { challenge, method } : challenges.get(email);
      if (!asked) throw new Error(`no sign-in link was asked for ${email}`);
      const code = crypto.randomUUID();
      authCodes.set(code, { userId: id, ...asked });
      return code;
    },
    /** A user's stored password, to check a reset. */
    passwordOf(email) {
      return [...users.values()].find((u) => u.email === email)?.password ?? null;
    },
    /** A signed-in session for a user, as the password grant gives it. */
    sessionFor(id) {
      return session(users.get(id));
    },
    objects,
    /** Household id -> the home network's address joins are compared with. */
    homeAddresses,
    close() {
      return new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
    },
  };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const i = process.argv.indexOf("--port");
  const backend = await startBackendStandIn({ port: i > 0 ? Number(process.argv[i + 1]) : 0 });
  console.log(JSON.stringify({ url: backend.url, anonKey: backend.anonKey }));
  const stop = () => backend.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
