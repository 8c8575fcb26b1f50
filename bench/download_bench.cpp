// Download throughput of our segmented engine against aria2c (same number of
// connections, -k 1M) and single-connection curl, all in one run, on
// loopback file servers: one that limits each connection to 5 MB/s, an
// unlimited one, and two where one connection of a download misbehaves
// (crawls at 100 KB/s, or stalls for 10 s and then goes on). Prints the
// median wall time of each case and the ratios; checks every output file's
// SHA-256. Never fails on a time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/core/downloader/download_engine.h"
#include "desktop/core/downloader/download_store.h"
#include "testing/servers/download_server.h"

namespace fs = std::filesystem;
using namespace brolt;
using Clock = std::chrono::steady_clock;

namespace {

// How one connection of a run misbehaves: the connection that carries the
// run's second GET crawls at 100 KB/s for its life, or pauses 10 s once.
enum class Fault { None, SlowConnection, Stall };

struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  int to_child = -1;
};

// The server runs in a child process of its own, forked before any thread.
// Each byte the parent sends starts a new run (the fault picks its
// connection again); end of input stops it.
ServerProcess start_server(std::shared_ptr<const std::string> body, uint64_t rate, Fault fault) {
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    std::atomic<int> gets{0};
    std::atomic<int> faulty{-1};
    DownloadServerOptions o{body};
    o.rate_per_connection = rate;
    DownloadServer server(o, [&](const DownloadServerRequest& r) {
      DownloadServerAction a;
      if (fault == Fault::None || r.method != "GET") return a;
      if (gets++ == 1) {
        faulty = r.connection;
        if (fault == Fault::Stall) {
          a.pause_after = 256 << 10;
          a.pause_ms = 10'000;
        }
      }
      if (fault == Fault::SlowConnection && r.connection == faulty.load()) a.rate = 100'000;
      return a;
    });
    uint16_t port = server.port();
    (void)!write(up[1], &port, sizeof port);
    char c;
    while (read(down[0], &c, 1) > 0) {
      gets = 0;
      faulty = -1;
    }
    server.stop();
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  ServerProcess s;
  s.pid = pid;
  s.to_child = down[1];
  if (read(up[0], &s.port, sizeof s.port) != sizeof s.port) std::exit(1);
  close(up[0]);
  return s;
}

void new_run(ServerProcess& s) { (void)!write(s.to_child, "r", 1); }

void stop_server(ServerProcess& s) {
  close(s.to_child);
  waitpid(s.pid, nullptr, 0);
}

std::string file_sha(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return sha256_hex(ss.str());
}

double run_tool(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Engine {
  std::shared_ptr<DownloaderState> state;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Engine() {
    DownloaderSettings settings;
    settings.policy = loopback_allowed_policy();
    state = std::make_shared<DownloaderState>(settings);
    state->set_event_sink([this](const std::string&, const std::string& json) {
      if (json.find(R"("status":"completed")") != std::string::npos ||
          json.find(R"("status":"failed")") != std::string::npos) {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      }
    });
  }
  // Wall time from the start to the completed event.
  double run(const std::string& url, const fs::path& folder, uint64_t connections) {
    {
      std::lock_guard lock(mu);
      done = false;
    }
    auto t0 = Clock::now();
    DownloadRequest r;
    r.url = url;
    r.connections = connections;
    r.target_dir = folder.string();
    if (!run_download(state, r)) return -1;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    lock.unlock();
    state->wait_quiet(std::chrono::minutes(10));
    return state->snapshot().status == DownloadStatus::Completed ? secs : -1;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const uint64_t rate = 5'000'000;  // bytes per second per connection
  auto limited_body = make_test_payload(32u << 20, 7);
  auto open_body = make_test_payload(256u << 20, 9);
  // Fork every server before any thread starts.
  ServerProcess limited = start_server(limited_body, rate, Fault::None);
  ServerProcess open = start_server(open_body, 0, Fault::None);
  ServerProcess slow = start_server(limited_body, rate, Fault::SlowConnection);
  ServerProcess stall = start_server(limited_body, rate, Fault::Stall);

  fs::path work = fs::temp_directory_path() / ("brolt-download-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "data");
  setenv("BROLT_DATA_DIR", (work / "data").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "user").c_str(), 1);
  create_download_store();
  Engine engine;

  struct Case {
    std::string group;
    std::string tool;  // "ours", "aria2c", "curl"
    ServerProcess* server;
    std::shared_ptr<const std::string> body;
    uint64_t connections;
  };
  const std::string g_limited8 = "5 MB/s per connection, 8 connections";
  const std::string g_limited1 = "5 MB/s per connection, 1 connection";
  const std::string g_open8 = "unlimited, 8 connections";
  const std::string g_open1 = "unlimited, 1 connection";
  const std::string g_slow = "5 MB/s, 8 connections, one held to 100 KB/s";
  const std::string g_stall = "5 MB/s, 8 connections, one stalls 10 s";
  std::vector<Case> cases = {
      {g_limited8, "ours", &limited, limited_body, 8}, {g_limited8, "aria2c", &limited, limited_body, 8},
      {g_limited1, "ours", &limited, limited_body, 1}, {g_limited1, "curl", &limited, limited_body, 1},
      {g_open8, "ours", &open, open_body, 8},          {g_open8, "aria2c", &open, open_body, 8},
      {g_open1, "ours", &open, open_body, 1},          {g_open1, "curl", &open, open_body, 1},
      {g_slow, "ours", &slow, limited_body, 8},        {g_slow, "aria2c", &slow, limited_body, 8},
      {g_slow, "curl", &slow, limited_body, 1},        {g_stall, "ours", &stall, limited_body, 8},
      {g_stall, "aria2c", &stall, limited_body, 8},    {g_stall, "curl", &stall, limited_body, 1},
  };
  std::map<std::pair<std::string, std::string>, double> medians;
  std::string only = argc > 2 ? argv[2] : "";
  for (auto& c : cases) {
    if (!only.empty() && c.group.find(only) == std::string::npos) continue;
    std::string url = "http://127.0.0.1:" + std::to_string(c.server->port) + "/bench.bin";
    std::string want = sha256_hex(*c.body);
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
      fs::path out = work / "out";
      fs::remove_all(out);
      fs::create_directories(out);
      new_run(*c.server);
      double t = -1;
      if (c.tool == "ours") {
        t = engine.run(url, out, c.connections);
      } else if (c.tool == "aria2c") {
        std::string n = std::to_string(c.connections);
        t = run_tool({"aria2c", "-q", "-x", n, "-s", n, "-k", "1M", "--file-allocation=falloc",
                      "--allow-overwrite=true", "--auto-file-renaming=false", "-d", out.string(), "-o", "bench.bin",
                      url});
      } else {
        t = run_tool({"curl", "-sS", "-f", "-o", (out / "bench.bin").string(), url});
      }
      bool ok = t > 0 && file_sha(out / "bench.bin") == want;
      if (!ok) std::cerr << c.group << ", " << c.tool << ": run " << i << " failed or gave wrong bytes" << std::endl;
      if (ok) times.push_back(t);
    }
    double m = median(times);
    medians[{c.group, c.tool}] = m;
    double mbps = m > 0 ? static_cast<double>(c.body->size()) / m / 1e6 : 0;
    std::printf("%-46s %-7s %8.3f s  %8.1f MB/s  (%zu/%d runs ok)\n", c.group.c_str(), c.tool.c_str(), m, mbps,
                times.size(), runs);
    std::fflush(stdout);
  }
  std::printf("\nthroughput ratios (reference time / ours, above 1.0 means ours is faster):\n");
  for (const auto& group : {g_limited8, g_limited1, g_open8, g_open1, g_slow, g_stall}) {
    auto ours = medians.find({group, "ours"});
    if (ours == medians.end() || ours->second <= 0) continue;
    for (const char* ref : {"aria2c", "curl"}) {
      auto r = medians.find({group, ref});
      if (r == medians.end() || r->second <= 0) continue;
      std::printf("  %-46s vs %-7s %6.3f\n", group.c_str(), ref, r->second / ours->second);
    }
  }

  std::fflush(stdout);
  // A later child holds copies of the earlier ones' pipes: stop it first.
  stop_server(stall);
  stop_server(slow);
  stop_server(open);
  stop_server(limited);
  fs::remove_all(work);
  return 0;
}
