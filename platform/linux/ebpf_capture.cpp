#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process_info.h"
#include "platform/traffic_capture.h"

#ifdef BROLT_HAVE_BPF_CAPTURE
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "platform/linux/bpf/traffic_counter.h"
#include "platform/linux/socket_table.h"
#include "traffic_counter.skel.h"
#endif

namespace brolt {
namespace {

constexpr const char* kMechanism = "eBPF cgroup socket counters";
constexpr uint8_t kTcpListen = 10;

#ifdef BROLT_HAVE_BPF_CAPTURE

// The cgroup v2 mount: /sys/fs/cgroup on a unified system, often
// /sys/fs/cgroup/unified on a hybrid one.
std::optional<std::string> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string fstype;
    after >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, devno, root, mount_point;
    before >> id >> parent >> devno >> root >> mount_point;
    if (root == "/") return mount_point;
  }
  return std::nullopt;
}

struct KeyLess {
  bool operator()(const tc_proc_key& a, const tc_proc_key& b) const {
    return a.tgid != b.tgid ? a.tgid < b.tgid : a.start_ns < b.start_ns;
  }
};

int libbpf_quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

class EbpfCapture final : public TrafficCapture {
 public:
  EbpfCapture(traffic_counter* skel, TrafficSink sink, std::chrono::milliseconds interval)
      : skel_(skel), sink_(std::move(sink)), interval_(interval) {
    long tck = ::sysconf(_SC_CLK_TCK);
    ns_per_tick_ = tck > 0 ? 1'000'000'000ull / static_cast<uint64_t>(tck) : 10'000'000ull;
    // Forget processes that are gone about every half minute.
    forget_every_ = static_cast<unsigned>(std::max<int64_t>(1, 30'000 / std::max<int64_t>(1, interval_.count())));
  }
  ~EbpfCapture() override { stop(); }

  void run_thread() {
    thread_ = std::thread([this] { loop(); });
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    traffic_counter__destroy(skel_);  // detaches the programs
    skel_ = nullptr;
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  void loop() {
    unsigned round = 0;
    while (true) {
      bool last;
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, interval_, [&] { return stopping_; });
        last = stopping_;
      }
      poll();
      if (last) return;
      if (++round % forget_every_ == 0) forget_gone();
    }
  }

  void poll() {
    poll_processes();
    poll_orphans();
  }

  void emit(uint32_t pid, std::optional<uint64_t> start, const std::string& name, uint64_t sent, uint64_t received) {
    if (sent) sink_(TrafficEvent{pid, TrafficDirection::Send, sent, start, name});
    if (received) sink_(TrafficEvent{pid, TrafficDirection::Receive, received, start, name});
  }

  void poll_processes() {
    int fd = bpf_map__fd(skel_->maps.proc_bytes);
    tc_proc_key key{}, next{};
    tc_proc_key* prev = nullptr;
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
      key = next;
      prev = &key;
      tc_proc_bytes v{};
      if (bpf_map_lookup_elem(fd, &key, &v) != 0) continue;
      Seen& seen = seen_[key];
      uint64_t ds = v.sent >= seen.sent ? v.sent - seen.sent : v.sent;
      uint64_t dr = v.received >= seen.received ? v.received - seen.received : v.received;
      seen.sent = v.sent;
      seen.received = v.received;
      if (ds || dr) {
        seen.active = true;
        v.name[TC_NAME_LEN - 1] = '\0';
        emit(key.tgid, key.start_ns / ns_per_tick_, v.name, ds, dr);
      }
    }
  }

  // Sockets made before the programs were attached: find their process
  // through the socket table. Traffic no process holds is the system's.
  void poll_orphans() {
    int fd = bpf_map__fd(skel_->maps.orphan_bytes);
    uint64_t cookie = 0, next = 0;
    uint64_t* prev = nullptr;
    std::vector<std::pair<uint64_t, tc_orphan>> fresh;
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
      cookie = next;
      prev = &cookie;
      tc_orphan v{};
      if (bpf_map_lookup_elem(fd, &cookie, &v) != 0) continue;
      Orphan& o = orphans_[cookie];
      o.local_port = static_cast<uint16_t>(v.local_port);
      o.protocol = static_cast<uint8_t>(v.protocol);
      uint64_t ds = v.sent >= o.sent ? v.sent - o.sent : v.sent;
      uint64_t dr = v.received >= o.received ? v.received - o.received : v.received;
      o.sent = v.sent;
      o.received = v.received;
      o.active = true;
      if (ds || dr) fresh.push_back({cookie, {ds, dr, 0, 0}});
    }
    if (fresh.empty()) return;

    bool looked_up = false;
    for (auto& [c, delta] : fresh) {
      Orphan& o = orphans_[c];
      if (!o.resolved && !looked_up) {
        resolve_orphans();
        looked_up = true;
      }
      emit(o.resolved ? o.pid : 4, std::nullopt, {}, delta.sent, delta.received);
    }
  }

  void resolve_orphans() {
    auto sockets = dump_inet_sockets();
    if (!sockets) return;
    auto owners = socket_inode_owners();
    std::unordered_map<uint16_t, uint32_t> listeners;  // TCP port -> process
    for (const auto& s : *sockets) {
      auto owner = owners.find(s.inode);
      if (owner == owners.end()) continue;
      if (s.protocol == IPPROTO_TCP && s.state == kTcpListen) listeners.emplace(s.local_port, owner->second);
      auto it = orphans_.find(s.cookie);
      if (it == orphans_.end() || it->second.resolved) continue;
      it->second.resolved = true;
      it->second.pid = owner->second;
    }
    // A connection the server has already closed: its listener's process.
    for (auto& [c, o] : orphans_) {
      if (o.resolved || o.protocol != IPPROTO_TCP) continue;
      if (auto l = listeners.find(o.local_port); l != listeners.end()) {
        o.resolved = true;
        o.pid = l->second;
      }
    }
    // What is still unknown stays the system's: do not scan for it again.
    for (auto& [c, o] : orphans_)
      if (!o.resolved) {
        o.resolved = true;
        o.pid = 4;
      }
  }

  void forget_gone() {
    int fd = bpf_map__fd(skel_->maps.proc_bytes);
    ProcessInfo& info = system_process_info();
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (std::exchange(it->second.active, false)) {
        ++it;
        continue;
      }
      auto start = info.start_time(it->first.tgid);
      if (start && *start == it->first.start_ns / ns_per_tick_) {
        ++it;
        continue;
      }
      bpf_map_delete_elem(fd, &it->first);
      it = seen_.erase(it);
    }
    int ofd = bpf_map__fd(skel_->maps.orphan_bytes);
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      tc_orphan v{};
      bool present = bpf_map_lookup_elem(ofd, &it->first, &v) == 0;
      if (present || std::exchange(it->second.active, false))
        ++it;
      else
        it = orphans_.erase(it);
    }
  }

  struct Seen {
    uint64_t sent = 0, received = 0;
    bool active = false;
  };
  struct Orphan {
    uint64_t sent = 0, received = 0;
    bool active = false;
    bool resolved = false;
    uint32_t pid = 0;
    uint16_t local_port = 0;
    uint8_t protocol = 0;
  };

  traffic_counter* skel_;
  TrafficSink sink_;
  std::chrono::milliseconds interval_;
  uint64_t ns_per_tick_;
  unsigned forget_every_;
  std::map<tc_proc_key, Seen, KeyLess> seen_;
  std::unordered_map<uint64_t, Orphan> orphans_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

class EbpfBackend final : public CaptureBackend {
 public:
  explicit EbpfBackend(std::chrono::milliseconds interval) : interval_(interval) {}
  std::string name() const override { return kMechanism; }

  std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start(TrafficSink sink) override {
    auto mount = cgroup2_mount();
    if (!mount) return std::unexpected(CaptureError{CaptureErrorKind::InvalidName, 0, "no cgroup v2 mount"});
    int cg = ::open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cg < 0) return std::unexpected(CaptureError{CaptureErrorKind::Os, errno, "open " + *mount});

    libbpf_set_print(libbpf_quiet);
    traffic_counter* skel = traffic_counter__open_and_load();
    if (!skel) {
      int err = errno;
      ::close(cg);
      return std::unexpected(CaptureError{CaptureErrorKind::Os, err, "load kernel programs"});
    }
    struct {
      bpf_program* prog;
      bpf_link** link;
    } attach[] = {{skel->progs.stamp_socket, &skel->links.stamp_socket},
                  {skel->progs.count_egress, &skel->links.count_egress},
                  {skel->progs.count_ingress, &skel->links.count_ingress}};
    for (auto& a : attach) {
      *a.link = bpf_program__attach_cgroup(a.prog, cg);
      if (!*a.link) {
        int err = errno;
        *a.link = nullptr;
        traffic_counter__destroy(skel);
        ::close(cg);
        return std::unexpected(CaptureError{CaptureErrorKind::Os, err, "attach to " + *mount});
      }
    }
    ::close(cg);

    auto capture = std::make_unique<EbpfCapture>(skel, std::move(sink), interval_);
    try {
      capture->run_thread();
    } catch (const std::system_error& e) {
      return std::unexpected(CaptureError{CaptureErrorKind::Os, e.code().value(), "start the reader thread"});
    }
    return capture;
  }

 private:
  std::chrono::milliseconds interval_;
};

#else

class EbpfBackend final : public CaptureBackend {
 public:
  explicit EbpfBackend(std::chrono::milliseconds) {}
  std::string name() const override { return kMechanism; }
  std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start(TrafficSink) override {
    return std::unexpected(CaptureError{CaptureErrorKind::Os, ENOSYS, "not built with the kernel programs"});
  }
};

#endif

}  // namespace

std::unique_ptr<CaptureBackend> make_ebpf_capture_backend(std::chrono::milliseconds poll_interval) {
  return std::make_unique<EbpfBackend>(poll_interval);
}

}  // namespace brolt
