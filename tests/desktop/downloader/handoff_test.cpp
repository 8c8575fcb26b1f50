/*
 * Runs a real HandoffListener on loopback ports and talks raw HTTP to it, so that status lines,
 * headers and exact body text are checked as a client sees them. The fixture prepares a data
 * directory, a fake disk and a DownloaderState; a test adjusts the config, calls start(), sends
 * bytes through exchange() or post(), then compares both the answer and the shared state. Download
 * tests add a local DownloadServer, and the quota test a one-request backend stub. The last two
 * tests connect from a child process under another user id and are skipped where the account
 * cannot be switched.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/core/downloader/download_engine.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/handoff_server.h"
#include "platform/testing/fake_disk_space.h"
#include "testing/servers/download_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// The id after the scheme must equal config.extension_id set in SetUp, or the requests that carry
// this origin would be refused.
const std::string kExt = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// Occupies a loopback port and returns the listening socket, which the caller closes, or -1 if the
// port cannot be had.
int bind_port(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Listening matters as well as binding: on Linux two sockets with SO_REUSEADDR can share a port
  // as long as neither of them listens.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns a connected blocking socket that the caller must close, or -1 when nothing accepts on
// that port.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects bytes until the peer closes, an error occurs or the line stays silent too long; the
// result looks the same in each case. It suits this server because its answers carry Connection:
// close, so the end of the stream marks the end of the answer.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The 20 seconds apply to each wait, not to the whole answer, so a slow but steady sender is
    // read to its end.
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the request in pieces (a pause between them) and reads the whole answer.
std::string exchange(uint16_t port, std::vector<std::string> pieces) {
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  for (size_t i = 0; i < pieces.size(); i++) {
    // Without the pause the pieces could arrive together and be read by the server in a single
    // call, which would not exercise a split request.
    if (i) std::this_thread::sleep_for(100ms);
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

struct Answer {
  std::string status_line;
  // Holds the status line and the headers, without the blank line that follows them.
  std::string head;
  std::string body;
};

Answer split(const std::string& raw) {
  Answer a;
  auto eol = raw.find("\r\n");
  a.status_line = raw.substr(0, eol);
  auto end = raw.find("\r\n\r\n");
  // Adding 2 keeps the line break of the last header, so a search for "\r\nName: value\r\n" finds
  // a header in any position. The body starts 4 bytes after the match, past the blank line.
  a.head = end == std::string::npos ? raw : raw.substr(0, end + 2);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return a;
}

// Gives each test its own data directory, fake disk, state and port range. SetUp does not start
// the listener, so a test can still change the config first.
class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DownloaderSettings settings;
    settings.policy = loopback_allowed_policy();
    settings.tuning.tick = 50ms;
    // The state and the test hold the same fake disk, so a later set_free() changes what a running
    // listener sees.
    settings.disk = disk;
    state = std::make_shared<DownloaderState>(settings);
    config.extension_id = "abcdefghijklmnopabcdefghijklmnop";
    config.page_origins = {"brolt://localhost"};
    config.port_file = data.dir() / "user" / "handoff_port.json";
    config.read.total = 2s;
    // A range of our own per test process, so parallel tests do not meet.
    base = static_cast<uint16_t>(20000 + (getpid() * 7) % 12000);  // below the ephemeral ports
    // The range is five ports wide and neighbouring process ids start 7 apart, so they do not
    // overlap: id 1000 gives 27000 to 27004, id 1001 gives 27007 to 27011. The highest possible
    // port is 32003.
    config.first_port = base;
    config.last_port = static_cast<uint16_t>(base + 4);
    // This port is to be passed over even when it is free.
    config.skip_ports = {static_cast<uint16_t>(base + 1)};
    folder = data.dir() / "downloads";
    fs::create_directories(folder);
    // The store has to exist before the download directory can be saved in it.
    create_download_store();
    ASSERT_TRUE(store_download_directory(folder.string()));
  }

  // Builds a listener from the config as it stands now, so changes made after this call come too
  // late. The port is read back because the listener picks it from the range. A test that starts a
  // second listener stops the first one beforehand.
  void start() {
    listener = std::make_unique<HandoffListener>(state, config);
    ASSERT_TRUE(listener->start());
    port = listener->port();
  }

  // Valid only after start(), since the port is 0 until then. The server compares the Host value
  // too: a foreign name with the right port is refused.
  std::string host() { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  // Sends head and body as one piece, with the length computed from the body, and defaults to the
  // extension's origin so that a test about something else passes the origin check.
  Answer post(const std::string& path, const std::string& body, const std::string& origin = kExt) {
    std::string head = "POST " + path + " HTTP/1.1\r\n" + host() + "Origin: " + origin +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n";
    return split(exchange(port, {head + body}));
  }

  // Parsing throws on a body that is not JSON, which fails the test. Key order is lost here, so a
  // test that cares about the exact text uses post() instead.
  nlohmann::json post_json(const std::string& path, const std::string& body) {
    auto a = post(path, body);
    return nlohmann::json::parse(a.body);
  }

  // Waits up to 30 seconds for the state to go quiet. Files and final statuses are checked only
  // after this.
  void wait_idle() { ASSERT_TRUE(state->wait_quiet(30s)); }

  // Members are destroyed in reverse order: the listener goes first, then the state it works on,
  // then the disk and finally the data directory.
  test::DataDirFixture data;
  std::shared_ptr<FakeDiskSpace> disk = std::make_shared<FakeDiskSpace>();
  std::shared_ptr<DownloaderState> state;
  HandoffConfig config;
  std::unique_ptr<HandoffListener> listener;
  uint16_t base = 0;
  uint16_t port = 0;
  fs::path folder;
};

TEST_F(HandoffTest, ListenerTakesFirstFreePortAndWritesPortFile) {
  int taken = bind_port(base);
  ASSERT_GE(taken, 0);
  start();
  ::close(taken);
  EXPECT_EQ(port, base + 2);  // base is taken, base + 1 is the add-on's
  EXPECT_EQ(state->listener_port(), port);
  EXPECT_TRUE(state->listener_active());
  // The text is compared as a prefix because the timestamp that follows changes from run to run;
  // the closing brace is checked separately.
  std::string text = test::read_text(config.port_file);
  std::string p = std::to_string(port);
  ASSERT_TRUE(text.starts_with(R"({"endpoint":"http://127.0.0.1:)" + p + R"(/handoff","port":)" + p +
                               R"(,"status":"listening","timestamp":)"))
      << text;
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(config.port_file.c_str(), &st), 0);
  // Only the owner may read or write the port file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HandoffTest, NoFreePortLeavesDefaults) {
  // The range shrinks to three ports: the outer two are occupied below and the middle one is on
  // the skip list, so none is left.
  config.last_port = static_cast<uint16_t>(base + 2);
  int a = bind_port(base), b = bind_port(static_cast<uint16_t>(base + 2));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  HandoffListener l(state, config);
  EXPECT_FALSE(l.start());
  ::close(a);
  ::close(b);
  EXPECT_FALSE(fs::exists(config.port_file));
  auto stats = read_downloader_stats(*state);
  // A failed start leaves the state's default port in the statistics, not a port from the
  // configured range.
  EXPECT_EQ(stats.listener_port, 52140);
  EXPECT_FALSE(stats.listener_active);
}

// Sends one request per case and checks the status line, the allowed origin, part of the body and
// whether the request counted as a sign of life from the extension. A missing Origin is accepted
// for reading the status but refused for a cancel, and the extension's origin is matched with its
// case.
TEST_F(HandoffTest, RoutesAndOrigins) {
  start();
  const std::string status_head = "GET /status HTTP/1.1\r\n";
  struct Case {
    std::string name, request, status_line, allow_origin, body_part;
    // Whether the ping time is set does not follow from the status code: a status request refused
    // for its origin still sets it, while a refused cancel does not.
    bool stamps;
  } cases[] = {
      {"status without origin", status_head + host() + "\r\n", "HTTP/1.1 200 OK", kExt, R"("status":"listening")",
       true},
      {"status from the dev server", status_head + host() + "Origin: http://localhost:5173\r\n\r\n", "HTTP/1.1 200 OK",
       "http://localhost:5173", R"("active_download")", true},
      {"status from our page", status_head + host() + "Origin: brolt://localhost\r\n\r\n", "HTTP/1.1 200 OK",
       "brolt://localhost", R"("cumulative_stats")", true},
      {"status from a web site", status_head + host() + "Origin: https://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden", kExt, R"({"reason":"Forbidden: unauthorized Origin","status":"forbidden"})", true},
      {"status through a rebound name", status_head + "Host: evil.example:" + std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", kExt, "Forbidden: unauthorized Origin", true},
      {"cancel without origin", "POST /cancel HTTP/1.1\r\n" + host() + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 403 Forbidden", kExt,
       R"({"reason":"Forbidden: invalid or missing Origin header","status":"forbidden"})", false},
      {"cancel from the extension, header name in capitals, padded value",
       "POST /cancel HTTP/1.1\r\n" + host() + "ORIGIN:   " + kExt + "  \r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK", kExt, R"({"status":"ok"})", true},
      {"extension origin in capitals",
       "POST /cancel HTTP/1.1\r\n" + host() + "Origin: CHROME-EXTENSION://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP\r\n\r\n",
       "HTTP/1.1 403 Forbidden", kExt, "invalid or missing Origin header", false},
      {"status with a query", "GET /status?x HTTP/1.1\r\n" + host() + "\r\n", "HTTP/1.1 404 Not Found", "*",
       "Not Found", false},
      {"head of status", "HEAD /status HTTP/1.1\r\n" + host() + "\r\n", "HTTP/1.1 404 Not Found", "*", "", true},
      {"get of handoff", "GET /handoff HTTP/1.1\r\n" + host() + "\r\n", "HTTP/1.1 404 Not Found", "*", "Not Found",
       true},
  };
  for (const auto& c : cases) {
    // Back to zero before each request, so a nonzero value afterwards can only come from this
    // case.
    state->stamp_extension_ping(0);
    auto a = split(exchange(port, {c.request}));
    EXPECT_EQ(a.status_line, c.status_line) << c.name;
    // The line breaks on both sides make this an exact match of the value, not of its beginning.
    EXPECT_NE(a.head.find("\r\nAccess-Control-Allow-Origin: " + c.allow_origin + "\r\n"), std::string::npos)
        << c.name << "\n"
        << a.head;
    EXPECT_NE(a.head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    // The HEAD case has an empty part to look for, which matches whatever body comes back.
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << c.name << ": " << a.body;
    EXPECT_EQ(state->last_extension_ping() != 0, c.stamps) << c.name;
  }
  auto nf = exchange(port, {"GET /nowhere HTTP/1.1\r\n" + host() + "\r\n"});
  // Fixes the total size of the 404 answer, head and body together, so an added or changed header
  // shows up here.
  EXPECT_EQ(nf.size(), 131u);
}

// Preflight requests are answered by origin and not by path: the extension gets a 204 even for an
// unknown path. Requests without a usable first line get no bytes back.
TEST_F(HandoffTest, PreflightAndSilence) {
  start();
  auto ok = split(exchange(port, {"OPTIONS /anything HTTP/1.1\r\n" + host() + "Origin: " + kExt + "\r\n\r\n"}));
  EXPECT_EQ(ok.status_line, "HTTP/1.1 204 No Content");
  for (const char* h :
       {"Access-Control-Allow-Methods: GET, POST, OPTIONS", "Access-Control-Allow-Headers: Content-Type, Authorization",
        "Access-Control-Max-Age: 86400", "Access-Control-Allow-Origin: chrome-extension://"}) {
    EXPECT_NE(ok.head.find(h), std::string::npos) << h;
  }
  auto refused = exchange(port, {"OPTIONS /status HTTP/1.1\r\n" + host() + "Origin: https://x.example\r\n\r\n"});
  // The whole answer is compared, which also proves that a refused preflight carries no
  // Access-Control headers.
  EXPECT_EQ(refused, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // A lone method or an empty first line gets no answer at all.
  for (std::string req : {std::string("GET\r\n\r\n"), std::string("\r\n\r\n")}) {
    // These requests use their own socket because the sending side is shut down after the last
    // byte, which tells the server that nothing more will follow.
    int fd = connect_to(port);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "") << req;
    ::close(fd);
  }
}

TEST_F(HandoffTest, SilentClientIsClosedWhileOthersAreServed) {
  // The short idle limit ends the silent connection soon, well within the 20 seconds that read_all
  // waits.
  config.read.idle = 500ms;
  start();
  // Opened before the status request, so a server that handled one connection at a time would be
  // stuck on it.
  int silent = connect_to(port);
  auto a = split(exchange(port, {"GET /status HTTP/1.1\r\n" + host() + "\r\n"}));
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(read_all(silent), "");  // closed by the server after its time-out
  ::close(silent);
}

TEST_F(HandoffTest, StatusSnapshotHasSortedKeysAndBothPathsAgree) {
  start();
  auto s = split(exchange(port, {"GET /status HTTP/1.1\r\n" + host() + "\r\n"})).body;
  auto d = split(exchange(port, {"GET /downloads HTTP/1.1\r\n" + host() + "\r\n"})).body;
  // Each request stamps the ping with its own second; the rest is the same.
  const auto ping = [](const nlohmann::json& j) { return j["cumulative_stats"]["last_extension_ping"].get<int64_t>(); };
  nlohmann::json sj = nlohmann::json::parse(s), dj = nlohmann::json::parse(d);
  // The first request was made earlier, so its stamp may be a second older but not newer. Both
  // stamps are removed before the comparison, or a change of second between the requests would
  // fail the test.
  EXPECT_LE(ping(sj), ping(dj));
  sj["cumulative_stats"].erase("last_extension_ping");
  dj["cumulative_stats"].erase("last_extension_ping");
  EXPECT_EQ(sj, dj);
  // The raw text is checked because parsing sorts the keys again and would hide a different order.
  EXPECT_TRUE(s.starts_with(R"({"active_download":{"connections":4,"dest_path":"","downloaded_bytes":0,)")) << s;
  EXPECT_NE(s.find(R"("cumulative_stats":{"completed_count":0,"last_extension_ping":)"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with(R"("status":"listening"})"));
}

// A small stand-in for the hosted backend: records one request, answers a status.
struct BackendStub {
  int fd = -1;
  uint16_t port = 0;
  std::thread thread;
  // Filled by the stub's thread, so read it only after the answer has come back.
  std::string request;
  // Binds to port 0, so the kernel picks a free port, which getsockname then reports. The socket
  // listens before the thread starts, so a client can connect as soon as the constructor returns.
  BackendStub(int status, int delay_ms = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Serves a single connection and ends. The thread holds this, so the stub must stay where it
    // was built until it is destroyed.
    thread = std::thread([this, status, delay_ms] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (true) {
        auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = request.find("Content-Length: ");
          size_t n = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
          // The request is complete when the head, its 4-byte end mark and the announced body are
          // in: with the mark at 200 and a length of 50, that is 254 bytes. Without a length
          // header the head alone is enough.
          if (request.size() >= end + 4 + n) break;
        }
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        request.append(buf, static_cast<size_t>(r));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // The text returned for any status but 201 is what the test later expects in the "details"
      // field.
      std::string body = status == 201 ? "" : "no such function";
      std::string answer = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                           body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting down the socket wakes a thread that still waits in accept(), so the join cannot hang
  // when no client came. The descriptor is closed only after the thread has finished with it.
  ~BackendStub() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

// Covers the path from the extension's quota post to the backend request and back, with no token
// first and then with two backend answers.
TEST_F(HandoffTest, QuotaForwarding) {
  config.trust_token = [] { return std::optional<std::string>(); };
  start();
  // The body is not JSON on purpose: the 401 shows that the token is checked before the body is
  // parsed.
  auto a = post("/quota", "not json");
  EXPECT_EQ(a.status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(a.body, R"({"reason":"Desktop app has no active trust token / not logged in","status":"unauthenticated"})");
  listener->stop();

  for (int code : {201, 404}) {
    BackendStub backend(code);
    // The spaces around the token must be gone in the forwarded body below.
    config.trust_token = [] { return std::optional<std::string>("  tok-123 "); };
    config.backend_base_url = "http://127.0.0.1:" + std::to_string(backend.port);
    config.backend_anon_key = "anon-key";
    start();
    // The second body is well-formed JSON nested 30,000 levels deep and must still come back as a
    // 400. The stub serves one connection only, so neither body may reach the backend, or the
    // valid post after them would find nobody to answer.
    for (std::string body : {std::string("{oops"), std::string(30000, '[') + std::string(30000, ']')}) {
      auto bad = post("/quota", body);
      EXPECT_EQ(bad.status_line, "HTTP/1.1 400 Bad Request");
      EXPECT_TRUE(nlohmann::json::parse(bad.body)["reason"].get<std::string>().starts_with("Invalid JSON payload: "))
          << bad.body;
    }
    auto r = post("/quota", "[1,2]");
    listener->stop();
    EXPECT_TRUE(backend.request.starts_with("POST /functions/v1/submit-quota HTTP/1.1\r\n")) << backend.request;
    EXPECT_NE(backend.request.find("\r\napikey: anon-key\r\n"), std::string::npos);
    EXPECT_NE(backend.request.find("\r\nAuthorization: Bearer anon-key\r\n"), std::string::npos);
    // The posted value goes under quota_data unchanged, beside the trimmed token.
    EXPECT_TRUE(backend.request.ends_with(R"({"quota_data":[1,2],"trust_token":"tok-123"})")) << backend.request;
    // Only the outcome at the backend differs between the rounds: 201 becomes a 200 with synced
    // set, while 404 becomes a 502 that passes on the backend's code and text.
    if (code == 201) {
      EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(r.body, R"({"status":"ok","synced":true})");
    } else {
      EXPECT_EQ(r.status_line, "HTTP/1.1 502 Bad Gateway");
      EXPECT_EQ(r.body, R"({"details":"no such function","reason":"Edge function returned 404","status":"error"})");
    }
  }
}

// Walks one listener through the answers to a hand-off: bad body, refused scheme, too little
// space, file already present and finally a real download of 1 MiB. The order matters, since the
// disk size, the file on disk and the server's request list carry over from step to step.
TEST_F(HandoffTest, HandoffAnswers) {
  auto body = make_test_payload(1 << 20);
  DownloadServer server({body});
  start();

  // This is valid JSON, but without a url it is answered in the same way as a body that cannot be
  // parsed.
  auto empty = post("/handoff", "{}");
  EXPECT_EQ(empty.status_line, "HTTP/1.1 400 Bad Request");
  auto j = nlohmann::json::parse(empty.body);
  EXPECT_EQ(j["status"], "decline");
  EXPECT_TRUE(j["reason"].get<std::string>().starts_with("Invalid JSON body: ")) << empty.body;

  // The body arrives in a second segment after the head.
  std::string b = R"({"url":"ftp://files.example.com/a.iso"})";
  auto late = split(exchange(port, {"POST /handoff HTTP/1.1\r\n" + host() + "Origin: " + kExt +
                                        "\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n",
                                    b}));
  EXPECT_EQ(late.body, R"({"status":"decline","reason":"Disallowed URL scheme: ftp"})");

  // Known size too large: declined before any request is made.
  disk->set_free(1073741824);
  // 5368709120 is 5 times 2^30 and the free space is 2^30, so the reason counts a GB as 2^30
  // bytes.
  auto big = post_json("/handoff", R"({"url":")" + server.url() + R"(","known_size":5368709120})");
  EXPECT_EQ(big["status"], "decline");
  EXPECT_EQ(big["reason"], "Insufficient disk space in " + folder.string() +
                               ": requires 5.00 GB, but only 1.00 GB is free. Free up space or select another "
                               "download folder in Brolt.");
  // No request has told the server's file name yet, so a general one is used; the next case, which
  // does probe, gets file.bin.
  EXPECT_EQ(big["filename"], std::string("download"));
  EXPECT_EQ(big["content_length"], 5368709120ull);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(state->snapshot().status, DownloadStatus::Declined);
  // A known size smaller than the probed one: the probed size must fit.
  disk->set_free((1 << 20) - 1);
  // Free space is 1048575 bytes, one short of the real size. The announced 10 bytes would fit, so
  // the refusal must rest on the probed size.
  auto larger = post_json("/handoff", R"({"url":")" + server.url() + R"(","known_size":10})");
  EXPECT_EQ(larger["status"], std::string("decline"));
  EXPECT_EQ(larger["content_length"], 1048576u);
  EXPECT_EQ(larger["filename"], std::string("file.bin"));
  disk->set_free(1ull << 40);

  // Already on disk within 512 bytes either way; 600 off is fetched again.
  for (int delta : {-300, 300}) {
    test::write_text(folder / "file.bin", std::string(static_cast<size_t>((1 << 20) + delta), 'x'));
    // The sizes on disk are 1048276 and 1048876 against a probed 1048576, so both lie within the
    // tolerance.
    auto done = post_json("/handoff", R"({"url":")" + server.url() + R"("})");
    EXPECT_EQ(
        done.dump(),
        R"({"content_length":1048576,"filename":"file.bin","reason":"File already complete on disk","status":"already_completed"})");
  }
  test::write_text(folder / "file.bin", std::string((1 << 20) - 600, 'x'));
  // Remembers where this download's requests begin, because the earlier cases were sent without a
  // referrer.
  size_t before = server.requests().size();
  auto ready =
      post("/handoff", R"({"url":")" + server.url() + R"(","connections":0,"referrer":"https://page.example/"})");
  // The text is compared unparsed, which fixes the key order as well, and the requested 0
  // connections is returned as given.
  EXPECT_EQ(ready.body, R"({"status":"ready","content_length":1048576,"filename":"file.bin","connections":0})");
  wait_idle();
  EXPECT_EQ(state->snapshot().status, DownloadStatus::Completed);
  // Comparing hashes keeps a failure message short, where the contents would print a megabyte.
  EXPECT_EQ(sha256_hex(test::read_text(folder / "file.bin")), sha256_hex(*body));
  auto requests = server.requests();
  // Without this check the loop below would pass on an empty range.
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); i++) EXPECT_EQ(requests[i].referer, "https://page.example/");
}

TEST_F(HandoffTest, SecondHandoffWhileOneRunsIsDeclined) {
  DownloadServerOptions o{make_test_payload(2 << 20)};
  // The low rate per connection keeps the 2 MiB download running while the following requests are
  // made.
  o.rate_per_connection = 200 << 10;
  DownloadServer server(o);
  start();
  auto first = post_json("/handoff", R"({"url":")" + server.url() + R"("})");
  ASSERT_EQ(first["status"], "ready");
  auto running = state->snapshot();
  ASSERT_TRUE(is_active(running.status));
  auto second = post_json("/handoff", R"({"url":")" + server.url("/other.bin") + R"("})");
  EXPECT_EQ(second.dump(), R"({"reason":"A download is already in progress","status":"decline"})");
  // The same id shows that the refused hand-off did not replace the running task in the state.
  EXPECT_EQ(state->snapshot().id, running.id);
  // Not enough room while another runs (past its own space check): declined,
  // the running task untouched.
  ASSERT_TRUE(test::eventually([&] { return state->snapshot().status == DownloadStatus::Downloading; }));
  disk->set_free(10);
  // 100 bytes are asked for and 10 are free. Only the decline is checked, not which reason was
  // given.
  auto space = post_json("/handoff", R"({"url":")" + server.url("/other.bin") + R"(","known_size":100})");
  EXPECT_EQ(space["status"], "decline");
  EXPECT_EQ(state->snapshot().id, running.id);
  auto cancelled = post_json("/cancel", "");
  EXPECT_EQ(cancelled.dump(), R"({"status":"ok"})");
  wait_idle();
  // Checked once the state is quiet, so it is the final status and not one on the way there.
  EXPECT_EQ(state->snapshot().status, DownloadStatus::Cancelled);
}

}  // namespace
}  // namespace brolt

namespace brolt {
namespace {

// Another account of this machine, through the hostile client.
std::vector<std::string> as_other_account(std::vector<std::string> args) {
  // The client program is looked up relative to the directory of the service binary, so both must
  // come from the same build tree.
  const fs::path tool = fs::path(BROLT_SERVICE_BIN).parent_path() / "testing/servers/brolt-test-handoff-client";
  // setpriv switches to the other user and group, drops the supplementary groups and then runs the
  // client with the arguments appended below.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=100", "--clear-groups", tool.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Changing the user id needs root, and the tool may be absent, so the tests that depend on it ask
// here first.
bool can_switch_account() { return geteuid() == 0 && fs::exists("/usr/bin/setpriv"); }

// A hand-off sent by another account and reset at once: the server never
// reads it, so nothing is probed and no download starts.
TEST_F(HandoffTest, HandoffRaceFromAnotherAccountIsRefused) {
  if (!can_switch_account()) GTEST_SKIP() << "needs root and setpriv";
  DownloadServer server({make_test_payload(1 << 20)});
  start();
  std::string body = R"({"url":")" + server.url() + R"(","target_dir":"/tmp"})";
  // The request is complete and carries the accepted host and origin, so the sender's account is
  // the only thing left to refuse it for.
  std::string request = "POST /handoff HTTP/1.1\r\n" + host() + "Origin: " + kExt +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  test::TempDir out;
  test::ChildProcess other(as_other_account({"race", std::to_string(port), "300", request}), {}, out.path());
  ASSERT_EQ(other.wait(60s), 0) << other.err();
  // Confirms that the client really sent all 300 requests; otherwise the checks for no effect
  // would prove nothing.
  EXPECT_EQ(other.out(), "sent=300\n");
  // Our own account is still served, after every one of those.
  auto a = post("/handoff", "{}");
  // A 400 means this request was read and judged by its content, unlike those of the other
  // account.
  EXPECT_EQ(a.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(state->snapshot().status, DownloadStatus::Idle);
  // The request named /tmp as its target, so this also shows that the stored directory did not
  // change.
  EXPECT_EQ(resolve_download_directory(), folder);
}

// Idle connections of another account never hold a place: they are closed
// at once, and the extension of this account is served meanwhile.
TEST_F(HandoffTest, IdleFloodFromAnotherAccountIsRefused) {
  if (!can_switch_account()) GTEST_SKIP() << "needs root and setpriv";
  // With 40 connections against 8 places, holding even a part of them would leave no room for the
  // requests below.
  config.max_connections = 8;
  start();
  test::TempDir out;
  test::ChildProcess other(as_other_account({"idle", std::to_string(port), "40", "20"}), {}, out.path());
  // Waits until the client reports its connections open, so that the status requests really run
  // alongside them.
  ASSERT_TRUE(test::eventually([&] { return other.out().find("opened=40") != std::string::npos; }, 30s))
      << other.out() << other.err();
  for (int i = 0; i < 10; i++) {
    auto a = split(exchange(port, {"GET /status HTTP/1.1\r\n" + host() + "\r\n"}));
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK") << i;
  }
  ASSERT_EQ(other.wait(60s), 0) << other.err();
  // The client counted 40 closed connections, so none of them was kept.
  EXPECT_NE(other.out().find("closed=40"), std::string::npos) << other.out();
}

}  // namespace
}  // namespace brolt
