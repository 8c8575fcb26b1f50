// Download throughput of our segmented engine against aria2c (same number of
// connections) and single-connection curl, on a loopback file server that
// limits each connection's rate and on an unlimited one, all in one run.
// Prints the median wall time of each case and the ratios; checks every
// output file's SHA-256. Never fails on a time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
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

struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  int to_child = -1;
};

// The server runs in a child process of its own, forked before any thread.
ServerProcess start_server(std::shared_ptr<const std::string> body, uint64_t rate) {
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    DownloadServerOptions o{body};
    o.rate_per_connection = rate;
    DownloadServer server(o);
    uint16_t port = server.port();
    (void)!write(up[1], &port, sizeof port);
    char c;
    while (read(down[0], &c, 1) > 0) {}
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
  std::shared_ptr<DownloaderState> state = std::make_shared<DownloaderState>();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Engine() {
    state->policy = loopback_allowed_policy();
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
    while (state->transfers_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  // Fork both servers before any thread starts.
  ServerProcess limited = start_server(limited_body, rate);
  ServerProcess open = start_server(open_body, 0);

  fs::path work = fs::temp_directory_path() / ("brolt-download-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "data");
  setenv("BROLT_DATA_DIR", (work / "data").c_str(), 1);
  create_download_store();
  Engine engine;

  struct Case {
    std::string name;
    ServerProcess* server;
    std::shared_ptr<const std::string> body;
    std::string tool;  // "ours", "aria2c", "curl"
    uint64_t connections;
  };
  std::vector<Case> cases = {
      {"limited 5 MB/s per connection, 8 connections: ours", &limited, limited_body, "ours", 8},
      {"limited 5 MB/s per connection, 8 connections: aria2c", &limited, limited_body, "aria2c", 8},
      {"limited 5 MB/s per connection, 1 connection: ours", &limited, limited_body, "ours", 1},
      {"limited 5 MB/s per connection, 1 connection: curl", &limited, limited_body, "curl", 1},
      {"unlimited, 8 connections: ours", &open, open_body, "ours", 8},
      {"unlimited, 8 connections: aria2c", &open, open_body, "aria2c", 8},
      {"unlimited, 1 connection: ours", &open, open_body, "ours", 1},
      {"unlimited, 1 connection: curl", &open, open_body, "curl", 1},
  };
  std::vector<double> medians;
  std::string only = argc > 2 ? argv[2] : "";
  for (auto& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) {
      medians.push_back(-1);
      continue;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(c.server->port) + "/bench.bin";
    std::string want = sha256_hex(*c.body);
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
      fs::path out = work / "out";
      fs::remove_all(out);
      fs::create_directories(out);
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
      if (!ok) std::cerr << c.name << ": run " << i << " failed or gave wrong bytes" << std::endl;
      if (ok) times.push_back(t);
    }
    double m = median(times);
    medians.push_back(m);
    double mbps = m > 0 ? static_cast<double>(c.body->size()) / m / 1e6 : 0;
    std::printf("%-58s %7.3f s  %8.1f MB/s  (%zu/%d runs ok)\n", c.name.c_str(), m, mbps, times.size(), runs);
    std::fflush(stdout);
  }
  auto ratio = [&](size_t ours, size_t ref) { return medians[ours] > 0 ? medians[ref] / medians[ours] : 0.0; };
  std::printf("\nthroughput ratios (ours / reference, above 1.0 means faster):\n");
  std::printf("  limited, 8 connections, vs aria2c:   %.3f\n", ratio(0, 1));
  std::printf("  limited, 1 connection, vs curl:      %.3f\n", ratio(2, 3));
  std::printf("  unlimited, 8 connections, vs aria2c: %.3f\n", ratio(4, 5));
  std::printf("  unlimited, 1 connection, vs curl:    %.3f\n", ratio(6, 7));
  std::printf("  unlimited, 8 connections, vs curl:   %.3f\n", ratio(4, 7));

  std::fflush(stdout);
  // The later child holds a copy of the earlier one's pipe: stop it first.
  stop_server(open);
  stop_server(limited);
  fs::remove_all(work);
  return 0;
}
