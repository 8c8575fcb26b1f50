/*
 * Turns the extension's quota JSON into one POST to the backend and the outcome into a full answer
 * for the extension. The token is checked first, then the nesting depth, then the syntax, so
 * nothing is sent until all three hold. The call blocks its thread until the request succeeds or
 * fails.
 */
#include "desktop/core/downloader/handoff_quota.h"

#include "common/text.h"

#include <iostream>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/json_util.h"
#include "desktop/core/downloader/download_names.h"
#include "desktop/core/downloader/handoff_http.h"

namespace brolt {

std::string forward_quota(const HandoffConfig& cfg, const std::string& body) {
  const std::string ext = extension_origin(cfg);
  auto token = cfg.trust_token ? cfg.trust_token() : std::nullopt;
  // An unset callback, a missing token and one made only of white space all end in the same 401.
  if (!token || trim_white_space(*token).empty()) {
    return json_answer(401, reason_body("unauthenticated", "Desktop app has no active trust token / not logged in"),
                       ext);
  }
  // Deeper nesting would cost a stack frame per level to copy and write.
  if (!json_depth_within(body)) {
    return json_answer(
        400, reason_body("error", fmt::format("Invalid JSON payload: nested deeper than {} levels", kJsonMaxDepth)),
        ext);
  }
  // The ordered type keeps object keys in the order they were sent; the default nlohmann type
  // would sort them.
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return json_answer(400, reason_body("error", std::string("Invalid JSON payload: ") + e.what()), ext);
  }
  // A body of {"a":1} goes out as {"quota_data":{"a":1},"trust_token":"..."}.
  JsonWriter forward;
  forward.begin_object().key("quota_data");
  write_json_value(forward, value);
  forward.field("trust_token", trim_white_space(*token)).end_object();
  HttpRequest req;
  req.method = "POST";
  req.url = cfg.backend_base_url + "/functions/v1/submit-quota";
  req.headers = {{"apikey", cfg.backend_anon_key},
                 {"Authorization", "Bearer " + cfg.backend_anon_key},
                 {"Content-Type", "application/json"}};
  req.body = forward.text();
  req.timeout = cfg.forward_timeout;
  auto res = http_send(req);
  // There is no response to judge here; a response with a failing status is handled below, and
  // both become 502.
  if (!res) {
    std::cerr << "[Handoff Listener] Failed to forward to submit-quota: " << res.error() << std::endl;
    return json_answer(502, reason_body("error", "Forwarding failed: " + res.error()), ext);
  }
  if (res->ok()) return json_answer(200, JsonText{R"({"status":"ok","synced":true})"}, ext);
  std::cerr << "[Handoff Listener] submit-quota edge function returned " << res->status << ": " << res->body
            << std::endl;
  JsonWriter failed;
  failed.begin_object()
      .field("details", res->body)
      .field("reason", "Edge function returned " + std::to_string(res->status))
      .field("status", "error")
      .end_object();
  return json_answer(502, failed.take(), ext);
}

}  // namespace brolt
