/*
 * Decides the answer to one raw request. The bytes are parsed, contact from the extension is noted
 * in the shared state, preflights are settled, and then a constant table maps method and path to a
 * handler and to the origins it accepts. Host and origin are checked before a handler runs, so the
 * handlers make no such checks themselves. Each returns the finished bytes and, optionally, work
 * to run after they are written.
 */
#include "desktop/core/downloader/handoff_routes.h"

#include "common/settings_table.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>

#include "common/backend_client.h"
#include "common/clock.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/handoff_acceptance.h"
#include "desktop/core/downloader/handoff_quota.h"
#include "desktop/core/settings/sign_in_state.h"
#include "platform/secret_protector.h"

namespace brolt {

namespace {

// Who may ask: the browser extension alone, or also our own pages and the
// pages' development server (the reading routes).
enum class Origins { Extension, Reading };

// Mostly references into the frame of handle_handoff_request, so it is valid only while the
// handler runs. Work that outlives the call, such as a reply's `after`, must hold its own copies.
struct RouteCall {
  const std::shared_ptr<DownloaderState>& state;
  const HandoffConfig& config;
  const HandoffRequest& request;
  const std::string& ext;
  std::optional<std::string> echo_origin;  // a page origin, answered by name
};

using RouteHandler = HandoffReply (*)(const RouteCall&);

struct Route {
  std::string_view method;
  std::string_view path;
  Origins origins;
  RouteHandler handle;
};

HandoffReply status_snapshot(const RouteCall& c) {
  DownloaderStats stats = read_downloader_stats(*c.state);
  DownloadTask task = c.state->snapshot();
  JsonWriter w;
  w.begin_object()
      .field("active_download", to_json(task, KeyOrder::Sorted))
      .field("cumulative_stats", to_json(stats, KeyOrder::Sorted))
      .field("status", "listening")
      .end_object();
  const JsonText body = w.take();
  // Our own pages read this answer too, so their origin is echoed.
  if (c.echo_origin) return {json_answer(200, body, *c.echo_origin, true), nullptr};
  return {json_answer(200, body, c.ext), nullptr};
}

// The result of cancel_download is dropped on purpose: the extension gets the same 200 whatever it
// was.
HandoffReply cancel(const RouteCall& c) {
  (void)cancel_download(*c.state);
  return {json_answer(200, JsonText{R"({"status":"ok"})"}, c.ext), nullptr};
}

HandoffReply quota(const RouteCall& c) { return {forward_quota(c.config, c.request.body), nullptr}; }

// The one handler here whose reply may carry an `after`; the others always pass nullptr.
HandoffReply handoff(const RouteCall& c) { return accept_handoff(c.request.body, c.state, c.config); }

constexpr Route kRoutes[] = {
    {"GET", "/status", Origins::Reading, status_snapshot}, {"GET", "/downloads", Origins::Reading, status_snapshot},
    {"POST", "/cancel", Origins::Extension, cancel},       {"POST", "/quota", Origins::Extension, quota},
    {"POST", "/handoff", Origins::Extension, handoff},
};

// Paths whose every request counts as contact from the extension.
constexpr std::string_view kStampingPaths[] = {"/quota", "/status", "/handoff", "/downloads"};

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Only requests addressed to this listener by its loopback name count: a
// web page that rebinds its own name to 127.0.0.1 sends its own Host.
bool addressed_to_us(const HandoffRequest& r, uint16_t port) {
  // A request without a Host header is refused, not assumed to be local.
  if (!r.host) return false;
  std::string h = ascii_lower(*r.host);
  std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

JsonText forbidden(const char* reason) { return reason_body("forbidden", reason); }

}  // namespace

std::string extension_origin(const HandoffConfig& config) { return "chrome-extension://" + config.extension_id; }

HandoffConfig default_handoff_config() {
  HandoffConfig c;
  c.extension_id = setting_text(Setting::HandoffExtensionId);
  // The shell serves the pages from brolt-app://localhost (desktop/manifest/app_config.h).
  c.page_origins = {"brolt-app://localhost"};
  auto backend = backend_settings();
  c.backend_base_url = backend.base_url;
  c.backend_anon_key = backend.anon_key;
  // The token is asked for at each call and not captured once, so the config can be built before
  // anyone has signed in. A null protector yields no token, which forward_quota answers with 401.
  c.trust_token = [] {
    auto protector = make_user_secret_protector();
    return protector ? load_trust_token(*protector) : std::nullopt;
  };
  c.port_file = handoff_port_path();
  return c;
}

HandoffReply handle_handoff_request(const std::shared_ptr<DownloaderState>& state, const HandoffConfig& cfg,
                                    std::string_view raw, uint16_t bound_port) {
  auto req = parse_handoff_request(raw);
  // An empty reply makes the connection close without a byte being written.
  if (!req) return {};
  const std::string ext = extension_origin(cfg);
  const bool from_extension = req->origin && *req->origin == ext;
  const bool stamping =
      std::find(std::begin(kStampingPaths), std::end(kStampingPaths), req->path) != std::end(kStampingPaths);
  // This runs before the host and origin checks, so contact is noted whatever answer follows.
  if (from_extension || stamping) state->stamp_extension_ping(real_clock().unix_secs());
  const bool host_ok = addressed_to_us(*req, bound_port);

  // No route lists OPTIONS, so preflights must be answered before the table is searched; otherwise
  // they would end as not found.
  if (req->method == "OPTIONS") {
    return {host_ok && from_extension ? preflight_answer(ext) : kRefusedPreflightAnswer, nullptr};
  }
  for (const Route& route : kRoutes) {
    // Both must match exactly, so a known path with the wrong method, such as GET /quota, falls
    // through to the not-found answer.
    if (req->method != route.method || req->path != route.path) continue;
    RouteCall call{state, cfg, *req, ext, std::nullopt};
    if (route.origins == Origins::Extension) {
      if (!host_ok || !from_extension) {
        return {json_answer(403, forbidden("Forbidden: invalid or missing Origin header"), ext), nullptr};
      }
    } else {
      const bool page =
          req->origin && (contains(cfg.page_origins, *req->origin) || contains(cfg.dev_origins, *req->origin));
      // Reading routes also accept a request with no Origin header at all, but an Origin that is
      // present must be the extension's or a listed page's.
      if (!host_ok || !(!req->origin || from_extension || page)) {
        return {json_answer(403, forbidden("Forbidden: unauthorized Origin"), ext), nullptr};
      }
      // Left unset for the extension and for callers without an Origin; their answer names the
      // extension's origin instead.
      if (page) call.echo_origin = *req->origin;
    }
    return route.handle(call);
  }
  return {kNotFoundAnswer, nullptr};
}

}  // namespace brolt
