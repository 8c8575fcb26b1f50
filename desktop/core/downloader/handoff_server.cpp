#include "desktop/core/downloader/handoff_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/backend_client.h"
#include "common/clock.h"
#include "common/debug_format.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/received_records.h"
#include "desktop/core/downloader/download_engine.h"
#include "desktop/core/downloader/download_names.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/settings/sign_in_state.h"
#include "platform/secret_protector.h"

namespace brolt {

namespace {

constexpr const char* kDefaultExtensionId = "oaehkbmflcgpjjdimnpifldhcgkeaoil";

struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::string body;
};

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<Request> parse_request(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  size_t eol = text.find('\n');
  std::string first = text.substr(0, eol);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  std::vector<std::string> tokens;
  std::string cur;
  for (char32_t cp : utf8_code_points(first)) {
    if (is_unicode_space(cp)) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
    } else {
      append_utf8(cur, cp);
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  if (tokens.size() < 2) return std::nullopt;
  Request r;
  r.method = tokens[0];
  r.path = tokens[1];
  size_t pos = eol == std::string::npos ? text.size() : eol + 1;
  while (pos < text.size()) {
    size_t next = text.find('\n', pos);
    std::string line = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? text.size() : next + 1;
    if (line.empty() || line == "\r") break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim_unicode(line.substr(0, colon));
    std::string value = trim_unicode(line.substr(colon + 1));
    std::string lname = ascii_lower(name);
    if (lname == "origin") r.origin = value;
    if (lname == "host") r.host = value;
  }
  if (auto b = text.find("\r\n\r\n"); b != std::string::npos) r.body = text.substr(b + 4);
  return r;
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

std::string json_answer(int code, const std::string& body, const std::string& allow_origin, bool vary = false) {
  std::string out = status_line(code);
  out += "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: " + allow_origin + "\r\n";
  if (vary) out += "Vary: Origin\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

std::string json_answer(int code, const nlohmann::json& body, const std::string& allow_origin, bool vary = false) {
  return json_answer(code, dump_json(body), allow_origin, vary);
}

std::string preflight(const std::string& ext) {
  return "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + ext +
         "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, "
         "Authorization\r\nAccess-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n";
}

const std::string kRefusedPreflight = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
    "9\r\nConnection: close\r\n\r\nNot Found";

nlohmann::json forbidden(const char* reason) { return {{"reason", reason}, {"status", "forbidden"}}; }

std::string probe_answer(int code, const UrlProbeResult& r, const std::string& ext) {
  return json_answer(code, dump_json(to_json(r)), ext);
}

std::string space_message(const fs::path& folder, uint64_t need, uint64_t free) {
  return fmt::format(
      "Insufficient disk space in {}: requires {} GB, but only {} GB is free. Free up space or select another "
      "download folder in Brolt.",
      folder.string(), gigabytes_text(need), gigabytes_text(free));
}

// A hand-off that does not fit: shown as the current task unless another
// download is running. Stale progress of an earlier download is not kept.
void mark_declined(DownloaderState& state, const std::string& url, const std::string& name, uint64_t total,
                   const std::string& message) {
  std::lock_guard lock(state.task_mu);
  if (is_active(state.task.status)) return;
  DownloadTask t;
  t.id = new_uuid_v4();
  t.url = url;
  t.filename = name;
  t.total_bytes = total;
  t.status = DownloadStatus::Declined;
  t.error = message;
  state.task = t;
  state.emit(t);
}

UrlProbeResult decline(std::string reason) {
  UrlProbeResult r;
  r.status = "decline";
  r.reason = std::move(reason);
  return r;
}

Status quota_forward(const HandoffConfig& cfg, const std::string& body, std::string& answer, const std::string& ext) {
  auto token = cfg.trust_token ? cfg.trust_token() : std::nullopt;
  if (!token || trim_unicode(*token).empty()) {
    answer = json_answer(401,
                         nlohmann::json{{"reason", "Desktop app has no active trust token / not logged in"},
                                        {"status", "unauthenticated"}},
                         ext);
    return {};
  }
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    answer = json_answer(
        400, nlohmann::json{{"reason", std::string("Invalid JSON payload: ") + e.what()}, {"status", "error"}}, ext);
    return {};
  }
  nlohmann::ordered_json forward = nlohmann::ordered_json::object();
  forward["quota_data"] = value;
  forward["trust_token"] = trim_unicode(*token);
  HttpRequest req;
  req.method = "POST";
  req.url = cfg.backend_base_url + "/functions/v1/submit-quota";
  req.headers = {{"apikey", cfg.backend_anon_key},
                 {"Authorization", "Bearer " + cfg.backend_anon_key},
                 {"Content-Type", "application/json"}};
  req.body = dump_json(forward);
  req.timeout = cfg.forward_timeout;
  auto res = http_send(req);
  if (!res) {
    std::cerr << "[Handoff Listener] Failed to forward to submit-quota: " << res.error() << std::endl;
    answer =
        json_answer(502, nlohmann::json{{"reason", "Forwarding failed: " + res.error()}, {"status", "error"}}, ext);
    return {};
  }
  if (res->ok()) {
    answer = json_answer(200, nlohmann::json{{"status", "ok"}, {"synced", true}}, ext);
    return {};
  }
  std::cerr << "[Handoff Listener] submit-quota edge function returned " << res->status << ": " << res->body
            << std::endl;
  answer = json_answer(502,
                       nlohmann::json{{"details", utf8_lossy(res->body)},
                                      {"reason", "Edge function returned " + std::to_string(res->status)},
                                      {"status", "error"}},
                       ext);
  return {};
}

}  // namespace

std::string extension_origin(const HandoffConfig& config) { return "chrome-extension://" + config.extension_id; }

HandoffConfig default_handoff_config() {
  HandoffConfig c;
  c.extension_id = env_text("BROLT_HANDOFF_EXTENSION_ID").value_or(kDefaultExtensionId);
  // The shell serves the pages from brolt-app://localhost (desktop/manifest/app_config.h).
  c.page_origins = {"brolt-app://localhost"};
  auto backend = backend_settings();
  c.backend_base_url = backend.base_url;
  c.backend_anon_key = backend.anon_key;
  c.trust_token = [] {
    auto protector = make_user_secret_protector();
    return protector ? load_trust_token(*protector) : std::nullopt;
  };
  c.port_file = handoff_port_path();
  return c;
}

HandoffReply accept_handoff(const std::string& body, const std::shared_ptr<DownloaderState>& state_ptr,
                            const HandoffConfig& cfg) {
  DownloaderState& state = *state_ptr;
  const std::string ext = extension_origin(cfg);
  auto payload = parse_handoff_payload(body);
  if (!payload) return {probe_answer(400, decline("Invalid JSON body: " + payload.error()), ext), nullptr};
  if (auto ok = validate_download_url(payload->url, state.policy); !ok) {
    return {probe_answer(200, decline(ok.error()), ext), nullptr};
  }

  fs::path folder;
  if (payload->target_dir) {
    fs::path target(*payload->target_dir);
    std::error_code ec;
    if (target.is_absolute() && !fs::exists(target, ec)) fs::create_directories(target, ec);
    if (target.is_absolute() && fs::is_directory(target, ec)) {
      (void)store_download_directory(*payload->target_dir);
      folder = target;
    } else {
      folder = resolve_download_directory();
    }
  } else {
    folder = resolve_download_directory();
  }

  if (payload->known_size) {
    if (auto free = state.free_space(folder); free && *payload->known_size > *free) {
      std::string message = space_message(folder, *payload->known_size, *free);
      std::cerr << "[Handoff] Declining handoff (known size): " << message << std::endl;
      std::string name = sanitize_file_name(payload->filename.value_or("download"));
      mark_declined(state, payload->url, name, *payload->known_size, message);
      UrlProbeResult r = decline(message);
      r.content_length = payload->known_size;
      r.filename = name;
      return {probe_answer(200, r, ext), nullptr};
    }
  }

  auto probe = probe_url(payload->url, payload->referrer, state.policy, state.tuning.probe);
  if (!probe) return {probe_answer(200, decline(probe.error()), ext), nullptr};
  const uint64_t size = probe->content_length;

  std::string wanted =
      payload->filename && !trim_unicode(*payload->filename).empty() ? *payload->filename : probe->filename;
  std::string name = sanitize_file_name(wanted);
  fs::path destination = folder / name;
  std::error_code ec;
  if (!name.empty() && fs::is_regular_file(destination, ec)) {
    uint64_t have = fs::file_size(destination, ec);
    if (!ec && size != 0 && have != 0 && (have > size ? have - size : size - have) <= 512) {
      std::cerr << "[Handoff] Target file " << destination.string() << " already exists on disk with matching size ("
                << have << " bytes) — reporting already_completed" << std::endl;
      UrlProbeResult r;
      r.status = "already_completed";
      r.reason = "File already complete on disk";
      r.content_length = size;
      r.filename = name;
      return {probe_answer(200, r, ext), nullptr};
    }
  }

  uint64_t need = payload->known_size ? std::max(*payload->known_size, size) : size;
  if (auto free = state.free_space(folder); free && need > *free) {
    std::string message = space_message(folder, need, *free);
    std::cerr << "[Handoff] Declining handoff: " << message << std::endl;
    mark_declined(state, payload->url, name, need, message);
    UrlProbeResult r = decline(message);
    r.content_length = need;
    r.filename = name;
    return {probe_answer(200, r, ext), nullptr};
  }

  // The slot is taken before "ready" is sent, so the extension is never told
  // a download starts that another one keeps from starting.
  DownloadRequest req;
  req.url = payload->url;
  req.filename = name;
  req.connections = payload->connections;
  req.probe = *probe;
  req.referrer = payload->referrer;
  req.target_dir = payload->target_dir;
  auto id = claim_download_slot(state, req);
  if (!id) return {probe_answer(200, decline(id.error()), ext), nullptr};

  UrlProbeResult ready;
  ready.status = "ready";
  ready.content_length = size;
  ready.filename = name;
  ready.connections = payload->connections;
  std::string answer = probe_answer(200, ready, ext);
  auto start = [state_ptr, id = *id, req]() {
    auto r = continue_download(state_ptr, id, req);
    if (r) return;
    std::cerr << "[Handoff] Failed to start download: " << r.error() << std::endl;
    std::lock_guard lock(state_ptr->task_mu);
    auto& t = state_ptr->task;
    if (t.id == id && t.status == DownloadStatus::Probing) {
      t.status = DownloadStatus::Failed;
      t.error = r.error();
      state_ptr->emit(t);
    }
  };
  return {answer, start};
}

HandoffReply handle_handoff_request(const std::shared_ptr<DownloaderState>& state, const HandoffConfig& cfg,
                                    std::string_view raw, uint16_t bound_port) {
  auto req = parse_request(raw);
  if (!req) return {};
  const std::string ext = extension_origin(cfg);
  bool from_extension = req->origin && *req->origin == ext;
  if (from_extension || req->path == "/quota" || req->path == "/status" || req->path == "/handoff" ||
      req->path == "/downloads") {
    state->last_extension_ping = real_clock().unix_secs();
  }
  // Only requests addressed to this listener by its loopback name count: a
  // web page that rebinds its own name to 127.0.0.1 sends its own Host.
  bool host_ok = false;
  if (req->host) {
    std::string h = ascii_lower(*req->host);
    std::string p = ":" + std::to_string(bound_port);
    host_ok = h == "127.0.0.1" + p || h == "localhost" + p;
  }
  const std::string& m = req->method;
  const std::string& path = req->path;

  if (m == "OPTIONS") return {host_ok && from_extension ? preflight(ext) : kRefusedPreflight, nullptr};

  if (m == "GET" && (path == "/status" || path == "/downloads")) {
    bool page = req->origin &&
                (std::find(cfg.page_origins.begin(), cfg.page_origins.end(), *req->origin) != cfg.page_origins.end() ||
                 std::find(cfg.dev_origins.begin(), cfg.dev_origins.end(), *req->origin) != cfg.dev_origins.end());
    bool allowed = !req->origin || from_extension || page;
    if (!host_ok || !allowed) return {json_answer(403, forbidden("Forbidden: unauthorized Origin"), ext), nullptr};
    DownloaderStats stats = read_downloader_stats(*state);
    DownloadTask task = state->snapshot();
    nlohmann::json body = {{"active_download", sorted_json(to_json(task))},
                           {"cumulative_stats", sorted_json(to_json(stats))},
                           {"status", "listening"}};
    // Our own pages read this answer too, so their origin is echoed.
    if (page) return {json_answer(200, body, *req->origin, true), nullptr};
    return {json_answer(200, body, ext), nullptr};
  }

  if (m == "POST" && (path == "/cancel" || path == "/quota" || path == "/handoff")) {
    if (!host_ok || !from_extension) {
      return {json_answer(403, forbidden("Forbidden: invalid or missing Origin header"), ext), nullptr};
    }
    if (path == "/cancel") {
      (void)cancel_download(*state);
      return {json_answer(200, nlohmann::json{{"status", "ok"}}, ext), nullptr};
    }
    if (path == "/quota") {
      std::string answer;
      (void)quota_forward(cfg, req->body, answer, ext);
      return {answer, nullptr};
    }
    return accept_handoff(req->body, state, cfg);
  }
  return {kNotFound, nullptr};
}

namespace {

std::optional<uint64_t> content_length_of(std::string_view head) {
  std::string lower = ascii_lower(std::string(head));
  size_t pos = 0;
  while ((pos = lower.find("\ncontent-length:", pos)) != std::string::npos) {
    pos += 16;
    size_t end = lower.find('\n', pos);
    std::string v = trim_unicode(lower.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    try {
      return std::stoull(v);
    } catch (...) { return std::nullopt; }
  }
  return std::nullopt;
}

// Whether the connection comes from another user of this machine. Looks the
// peer's socket up in the kernel's TCP table; unknown counts as ours.
bool foreign_peer(int fd) {
  sockaddr_in peer{}, self{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  len = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, "%08X:%04X", self.sin_addr.s_addr, ntohs(self.sin_port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, l, r, st, queues, timer, retr;
    unsigned uid = 0;
    if (!(f >> sl >> l >> r >> st >> queues >> timer >> retr >> uid)) continue;
    if (l == local && r == remote) return uid != getuid();
  }
  return false;
}

}  // namespace

void serve_handoff_connection(int fd, const std::shared_ptr<DownloaderState>& state, const HandoffConfig& cfg,
                              uint16_t bound_port) {
  // Read the head, then the body its Content-Length announces, within limits.
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + cfg.io_timeout;
  char chunk[8192];
  while (true) {
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = content_length_of(std::string_view(buf).substr(0, head_end + 2));
      if (!cl) break;
      if (*cl > cfg.max_body_bytes) return;
      if (buf.size() >= head_end + 4 + *cl) break;
    } else if (buf.size() > cfg.max_head_bytes) {
      return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (buf.empty()) return;
  HandoffReply reply;
  if (cfg.check_peer_uid && foreign_peer(fd)) {
    // Another user's process: answered as a request without a valid origin.
    auto req = parse_request(buf);
    if (!req) return;
    std::string ext = extension_origin(cfg);
    if (req->method == "OPTIONS") {
      reply.bytes = kRefusedPreflight;
    } else if (req->method == "GET" && (req->path == "/status" || req->path == "/downloads")) {
      reply.bytes = json_answer(403, forbidden("Forbidden: unauthorized Origin"), ext);
    } else if (req->method == "POST" && (req->path == "/cancel" || req->path == "/quota" || req->path == "/handoff")) {
      reply.bytes = json_answer(403, forbidden("Forbidden: invalid or missing Origin header"), ext);
    } else {
      reply.bytes = kNotFound;
    }
  } else {
    reply = handle_handoff_request(state, cfg, buf, bound_port);
  }
  if (reply.bytes.empty()) return;
  size_t sent = 0;
  while (sent < reply.bytes.size()) {
    ssize_t w = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  if (reply.after) {
    try {
      std::thread(reply.after).detach();
    } catch (const std::system_error& e) {
      std::cerr << "[Handoff] Failed to start download: " << e.what() << std::endl;
    }
  }
}

HandoffListener::HandoffListener(std::shared_ptr<DownloaderState> state, HandoffConfig config)
    : state_(std::move(state)), config_(std::move(config)) {}

HandoffListener::~HandoffListener() { stop(); }

bool HandoffListener::start() {
  for (uint32_t port = config_.first_port; port <= config_.last_port; port++) {
    if (std::find(config_.skip_ports.begin(), config_.skip_ports.end(), port) != config_.skip_ports.end()) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    // SO_REUSEADDR only: a shared port would defeat the first-free-port scan.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) {
      fd_ = fd;
      port_ = static_cast<uint16_t>(port);
      break;
    }
    ::close(fd);
  }
  if (fd_ < 0) {
    std::cerr << "[Handoff Listener] Failed to bind any port in range" << std::endl;
    return false;
  }
  state_->set_listener_port(port_);
  state_->listener_active = true;
  std::cout << "[Handoff Listener] Active on http://127.0.0.1:" << port_ << std::endl;
  nlohmann::json file = {{"endpoint", "http://127.0.0.1:" + std::to_string(port_) + "/handoff"},
                         {"port", port_},
                         {"status", "listening"},
                         {"timestamp", real_clock().unix_secs()}};
  std::error_code ec;
  fs::create_directories(config_.port_file.parent_path(), ec);
  (void)write_file_atomic(config_.port_file, dump_json(file), 0600);
  thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void HandoffListener::stop() {
  if (stopping_.exchange(true)) return;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HandoffListener::accept_loop() {
  auto open = std::make_shared<std::atomic<int>>(0);
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    timeval tv{};
    tv.tv_sec = static_cast<long>(config_.io_timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((config_.io_timeout.count() % 1000) * 1000);
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (open->load() >= config_.max_connections) {
      ::close(conn);
      continue;
    }
    ++*open;
    try {
      std::thread([conn, open, state = state_, cfg = config_, port = port_] {
        serve_handoff_connection(conn, state, cfg, port);
        ::close(conn);
        --*open;
      }).detach();
    } catch (const std::system_error&) {
      // One connection lost; the listener keeps serving the others.
      ::close(conn);
      --*open;
    }
  }
}

void run_handoff_listener(std::shared_ptr<DownloaderState> state, HandoffConfig config) {
  auto listener = std::make_unique<HandoffListener>(std::move(state), std::move(config));
  if (!listener->start()) return;
  // The listener serves for the life of the program.
  listener.release();
}

void init_downloader_store(DownloaderEventSink sink, HandoffConfig config) {
  auto state = get_downloader_shared();
  state->set_event_sink(std::move(sink));
  create_download_store();
  try {
    std::thread(run_handoff_listener, state, std::move(config)).detach();
  } catch (const std::system_error& e) { fatal("failed to spawn thread", e.what()); }
}

}  // namespace brolt
