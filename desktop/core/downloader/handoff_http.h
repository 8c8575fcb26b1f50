// The hand-off server's small HTTP/1.1: reading one request from a
// connection, taking it apart, and the fixed forms of its answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace brolt {

struct HandoffRequest {
  std::string method;
  std::string path;  // taken whole: a query string stays part of it
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::string body;
};

struct HandoffReadLimits {
  std::chrono::milliseconds total{5000};  // for the whole request
  std::chrono::milliseconds idle{2000};   // without a byte arriving
  size_t max_head_bytes = 16 * 1024;
  size_t max_body_bytes = 64 * 1024;
};

// Reads the head, then as much body as its Content-Length announces, within
// the limits. What arrived when a limit ends the wait; empty when nothing
// did, or when the request is larger than the limits allow.
std::string read_handoff_request(int fd, const HandoffReadLimits& limits);

// The request line (method and path: the first two tokens), the Origin and
// Host headers (the last of each) and the body after the first blank line.
// Nothing when the request line has fewer than two tokens.
std::optional<HandoffRequest> parse_handoff_request(std::string_view raw);

// A JSON answer (200, 400, 401, 403 or 502) naming `allow_origin` as the
// allowed origin; `vary` adds "Vary: Origin" for an echoed origin.
std::string json_answer(int code, const JsonText& body, const std::string& allow_origin, bool vary = false);
// {"reason":…,"status":…}: why a request was refused or failed.
JsonText reason_body(std::string_view status, std::string_view reason);
std::string preflight_answer(const std::string& extension_origin);
extern const std::string kRefusedPreflightAnswer;
extern const std::string kNotFoundAnswer;

// Writes the whole answer; a failure is ignored (the client went away).
void write_handoff_answer(int fd, const std::string& bytes);

}  // namespace brolt
