/*
 * Reads one request from a connected socket, takes it apart, and builds and sends the answers.
 * Reading only looks for the end of the head and the announced body length; parsing then works on
 * the collected bytes as text. Nothing is kept between requests, and each answer form announces
 * that the connection closes.
 */
#include "desktop/core/downloader/handoff_http.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "desktop/core/downloader/download_names.h"

namespace brolt {

namespace {

// The Content-Length of a request head; nothing when absent or unreadable.
std::optional<uint64_t> content_length_of(std::string_view head) {
  std::string lower = ascii_lower(std::string(head));
  // The leading newline ties the match to the start of a line, so "X-Content-Length:" is not taken
  // for it. The 16 added below is that newline plus the 15 characters of the name and colon.
  size_t pos = lower.find("\ncontent-length:");
  if (pos == std::string::npos) return std::nullopt;
  pos += 16;
  size_t end = lower.find('\n', pos);
  std::string v = trim_white_space(lower.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
  try {
    // Throws when the value does not start with a number or is too large for the type; both count
    // as no length.
    return std::stoull(v);
  } catch (...) { return std::nullopt; }
}

const char* status_line(int code) {
  switch (code) {
    case 200: return "HTTP/1.1 200 OK";
    case 400: return "HTTP/1.1 400 Bad Request";
    case 401: return "HTTP/1.1 401 Unauthorized";
    case 403: return "HTTP/1.1 403 Forbidden";
    case 502: return "HTTP/1.1 502 Bad Gateway";
    default: return "HTTP/1.1 500 Internal Server Error";
  }
}

}  // namespace

std::string read_handoff_request(int fd, const HandoffReadLimits& limits) {
  using Clock = std::chrono::steady_clock;
  std::string buf;
  const auto deadline = Clock::now() + limits.total;
  char chunk[8192];
  while (true) {
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = content_length_of(std::string_view(buf).substr(0, head_end + 2));
      // Without a length the request is taken to end with its head.
      if (!cl) break;
      // Tested before the sum below, and as soon as the head is in, without waiting for the body.
      if (*cl > limits.max_body_bytes) return {};
      if (buf.size() >= head_end + 4 + *cl) break;
    } else if (buf.size() > limits.max_head_bytes) {
      // Tested between reads, so the buffer can pass the limit by up to one chunk first.
      return {};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits for the shorter of the two limits: with 4200 of 5000 ms gone, 800 ms rather than the
    // idle 2000. A time-out or an error ends the loop with what has arrived.
    if (::poll(&p, 1, static_cast<int>(std::min(left, limits.idle).count())) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

std::optional<HandoffRequest> parse_handoff_request(std::string_view raw) {
  // Replacing invalid bytes can change the length, so the positions below refer to this text and
  // not to raw.
  std::string text = utf8_lossy(raw);
  size_t eol = text.find('\n');
  std::string first = text.substr(0, eol);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  std::vector<std::string> tokens;
  std::string cur;
  for (char32_t cp : utf8_code_points(first)) {
    if (is_white_space(cp)) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
    } else {
      append_utf8(cur, cp);
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  if (tokens.size() < 2) return std::nullopt;
  HandoffRequest r;
  r.method = tokens[0];
  r.path = tokens[1];
  size_t pos = eol == std::string::npos ? text.size() : eol + 1;
  while (pos < text.size()) {
    size_t next = text.find('\n', pos);
    std::string line = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? text.size() : next + 1;
    // Stops at the blank line, so body lines are not read as headers.
    if (line.empty() || line == "\r") break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = ascii_lower(trim_white_space(line.substr(0, colon)));
    // Split at the first colon only, so "Host: localhost:52140" keeps its port.
    std::string value = trim_white_space(line.substr(colon + 1));
    if (name == "origin") r.origin = value;
    if (name == "host") r.host = value;
  }
  // Needs the full CRLF pair; a head ended by bare newlines leaves the body empty.
  if (auto b = text.find("\r\n\r\n"); b != std::string::npos) r.body = text.substr(b + 4);
  return r;
}

std::string json_answer(int code, const JsonText& body, const std::string& allow_origin, bool vary) {
  std::string out = status_line(code);
  out += "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: " + allow_origin + "\r\n";
  if (vary) out += "Vary: Origin\r\n";
  // The length counts UTF-8 bytes, not characters.
  out += "Content-Length: " + std::to_string(body.text.size()) + "\r\nConnection: close\r\n\r\n" + body.text;
  return out;
}

JsonText reason_body(std::string_view status, std::string_view reason) {
  JsonWriter w;
  w.begin_object().field("reason", reason).field("status", status).end_object();
  return w.take();
}

std::string preflight_answer(const std::string& extension_origin) {
  return "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + extension_origin +
         "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, "
         "Authorization\r\nAccess-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n";
}

const std::string kRefusedPreflightAnswer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The length 9 is that of "Not Found"; change both together.
const std::string kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
    "9\r\nConnection: close\r\n\r\nNot Found";

void write_handoff_answer(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL turns
    // a closed connection into an error instead of a SIGPIPE, which by default ends the process.
    ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return;
    sent += static_cast<size_t>(w);
  }
}

}  // namespace brolt
