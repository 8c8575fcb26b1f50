#include <cerrno>
#include <cstring>
#include <map>
#include <set>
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
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include "platform/linux/bpf/traffic_counter.h"
#include "platform/linux/cgroup2.h"
#include "platform/linux/polling_capture.h"
#include "platform/linux/socket_table.h"
#include "traffic_counter.skel.h"
#endif

namespace brolt {
namespace {

constexpr const char* kMechanism = "eBPF cgroup socket counters";

#ifdef BROLT_HAVE_BPF_CAPTURE

constexpr uint8_t kTcpListen = 10;

struct KeyLess {
  bool operator()(const tc_proc_key& a, const tc_proc_key& b) const {
    return a.tgid != b.tgid ? a.tgid < b.tgid : a.start < b.start;
  }
};
using NameMap = std::map<tc_proc_key, std::string, KeyLess>;

tc_proc_key proc_key(uint32_t tgid, uint64_t start) {
  tc_proc_key k{};
  k.tgid = tgid;
  k.start = start;
  return k;
}

const tc_proc_key kSystemKey = proc_key(TC_SYSTEM_TGID, 0);

int libbpf_quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

// Sockets open before the capture: their owners, found once through the
// socket table and the processes' open files, go into the kernel's table by
// cookie, and the owners' names into `names`. A connection a server has
// already let go of belongs to the process listening on its port. Sockets
// no process holds stay the system's.
void resolve_existing_sockets(int known_fd, NameMap& names, ProcessInfo& info) {
  auto sockets = dump_inet_sockets_all_namespaces();
  if (!sockets) return;
  auto owners = socket_inode_owners();
  std::unordered_map<uint32_t, std::optional<tc_proc_key>> keys;  // pid -> key
  auto key_of = [&](uint32_t pid) -> std::optional<tc_proc_key> {
    auto [it, fresh] = keys.try_emplace(pid);
    if (!fresh) return it->second;
    auto start = info.start_time(pid);
    if (!start) return std::nullopt;
    it->second = proc_key(pid, *start);
    auto path = info.image_path(pid);
    names[*it->second] = path ? image_file_name(*path) : std::string();
    return it->second;
  };
  std::map<std::pair<uint64_t, uint16_t>, uint32_t> listeners;  // (namespace, TCP port) -> process
  for (const auto& s : *sockets) {
    if (s.protocol != IPPROTO_TCP || s.state != kTcpListen) continue;
    if (auto o = owners.find(s.inode); o != owners.end())
      listeners.emplace(std::pair{s.netns, s.local_port}, o->second);
  }
  for (const auto& s : *sockets) {
    std::optional<uint32_t> pid;
    if (auto o = owners.find(s.inode); s.inode && o != owners.end())
      pid = o->second;
    else if (auto l = listeners.find({s.netns, s.local_port}); s.protocol == IPPROTO_TCP && l != listeners.end())
      pid = l->second;
    if (!pid) continue;
    auto key = key_of(*pid);
    if (!key) continue;
    bpf_map_update_elem(known_fd, &s.cookie, &*key, BPF_ANY);
  }
}

// Whether this kernel's UDP receive-queue failure tracepoint passes the
// dropped packet (newer kernels do; older ones pass only the socket).
bool udp_drop_tracepoint_has_packet() {
  btf* vmlinux = btf__load_vmlinux_btf();
  if (!vmlinux) return false;
  bool found = false;
  int id = btf__find_by_name_kind(vmlinux, "btf_trace_udp_fail_queue_rcv_skb", BTF_KIND_TYPEDEF);
  const btf_type* t = id > 0 ? btf__type_by_id(vmlinux, static_cast<uint32_t>(id)) : nullptr;
  if (t) t = btf__type_by_id(vmlinux, t->type);  // pointer
  if (t && btf_is_ptr(t)) t = btf__type_by_id(vmlinux, t->type);
  if (t && btf_is_func_proto(t) && btf_vlen(t) >= 4) {
    // (context, rc, socket, packet)
    const btf_param* params = btf_params(t);
    const btf_type* p = btf__type_by_id(vmlinux, params[3].type);
    if (p && btf_is_ptr(p)) p = btf__type_by_id(vmlinux, p->type);
    const char* name = p ? btf__name_by_offset(vmlinux, p->name_off) : nullptr;
    found = name && std::strcmp(name, "sk_buff") == 0;
  }
  btf__free(vmlinux);
  return found;
}

class EbpfCapture final : public PollingCapture {
 public:
  EbpfCapture(traffic_counter* skel, TrafficSink sink, CaptureNotice notice, std::chrono::milliseconds interval,
              uint32_t max_processes, NameMap names, bool exit_notices)
      : PollingCapture(interval),
        skel_(skel),
        sink_(std::move(sink)),
        notice_(std::move(notice)),
        max_processes_(max_processes),
        names_(std::move(names)),
        cpus_(static_cast<size_t>(std::max(1, libbpf_num_possible_cpus()))),
        slots_(max_processes) {
    names_[kSystemKey] = "System";
    slots_[TC_SYSTEM_SLOT].key = kSystemKey;
    // Without exit notices the sweep is what frees the slots of processes
    // that are gone, so it runs every few seconds instead of twice a minute.
    const int64_t every_ms = std::max<int64_t>(1, interval.count());
    sweep_every_ = static_cast<unsigned>(std::max<int64_t>(1, (exit_notices ? 30'000 : 3'000) / every_ms));
    quiet_rounds_ = static_cast<uint64_t>(std::max<int64_t>(1, 30'000 / every_ms));
  }
  ~EbpfCapture() override { stop(); }

 private:
  struct Totals {
    uint64_t sent = 0, received = 0, dropped = 0;
  };
  // What the reader knows of one slot: its process, the counts already
  // reported, and received bytes still owed for drops seen after them.
  struct Slot {
    tc_proc_key key{};
    Totals seen;
    uint64_t owed = 0;
    uint64_t active_round = 0;   // the last reading that found new bytes
    uint64_t exited_round = 0;   // the reading that first saw the exit mark
    uint64_t retired_round = 0;  // taken back in this reading, freed in the next
  };
  // A process whose slot was taken back: when (in sweeps), and whether it
  // had ended.
  struct Retired {
    uint64_t sweep = 0;
    bool ended = false;
  };

  void read_once(bool last) override {
    poll();
    if (last) return;
    if (++reads_ % sweep_every_ == 0) sweep();
  }

  void release() override {
    traffic_counter__destroy(skel_);  // detaches the programs
    skel_ = nullptr;
  }

  Totals sum(const tc_slot_bytes* per_cpu) const {
    Totals t;
    for (size_t c = 0; c < cpus_; c++) {
      t.sent += per_cpu[c].sent_stream + per_cpu[c].sent_dgram;
      t.received += per_cpu[c].received;
      t.dropped += per_cpu[c].dropped;
    }
    return t;
  }

  const std::string& name_of(const tc_proc_key& key) {
    auto it = names_.find(key);
    if (it != names_.end()) return it->second;
    tc_proc_name n{};
    if (bpf_map_lookup_elem(bpf_map__fd(skel_->maps.proc_names), &key, &n) == 0) {
      n.name[TC_NAME_LEN - 1] = '\0';
      return names_[key] = n.name;
    }
    static const std::string unknown;
    return unknown;
  }

  // Reports what a slot's counters gained since the last reading. A datagram
  // dropped for a full receive queue was counted on its way in first; a drop
  // seen before its datagram's count is paid from later receipts.
  void account(Slot& slot, const Totals& t) {
    const uint64_t ds = t.sent - slot.seen.sent;
    uint64_t dr = t.received - slot.seen.received;
    slot.owed += t.dropped - slot.seen.dropped;
    const uint64_t paid = std::min(dr, slot.owed);
    dr -= paid;
    slot.owed -= paid;
    slot.seen = t;
    if (!ds && !dr) return;
    slot.active_round = poll_round_;
    const tc_proc_key& key = slot.key;
    const std::string& name = name_of(key);
    const std::optional<uint64_t> start = key.tgid == TC_SYSTEM_TGID ? std::nullopt : std::optional(key.start);
    if (ds) sink_(TrafficEvent{key.tgid, TrafficDirection::Send, ds, start, name});
    if (dr) sink_(TrafficEvent{key.tgid, TrafficDirection::Receive, dr, start, name});
  }

  // Takes a slot back from a process that has ended or is quiet: its next
  // byte, or that of a socket that outlives it, makes a new one. What was
  // still in flight is read once more in the next reading, and then the slot
  // is free.
  void retire(uint32_t index, bool gone) {
    Slot& slot = slots_[index];
    // Keep the name before the kernel's copy goes: a socket that outlives
    // its process still moves bytes under it.
    (void)name_of(slot.key);
    uint32_t mapped = 0;
    const int slots_fd = bpf_map__fd(skel_->maps.proc_slots);
    if (bpf_map_lookup_elem(slots_fd, &slot.key, &mapped) == 0 && mapped == index)
      bpf_map_delete_elem(slots_fd, &slot.key);
    tc_slot_info none{};
    bpf_map_update_elem(bpf_map__fd(skel_->maps.slot_info), &index, &none, BPF_ANY);
    bpf_map_delete_elem(bpf_map__fd(skel_->maps.proc_names), &slot.key);
    slot.retired_round = poll_round_;
    // Its name stays a while for what its sockets still move.
    Retired& r = retired_[slot.key];
    r.sweep = round_of_sweeps_;
    r.ended = r.ended || gone;
  }

  bool ended(const tc_proc_key& key) const {
    auto it = retired_.find(key);
    return it != retired_.end() && it->second.ended;
  }

  void free_slot(uint32_t index) {
    std::vector<tc_slot_bytes> zero(cpus_);
    bpf_map_update_elem(bpf_map__fd(skel_->maps.slot_bytes), &index, zero.data(), BPF_ANY);
    bpf_map_update_elem(bpf_map__fd(skel_->maps.free_slots), nullptr, &index, BPF_ANY);
    slots_[index] = Slot{};
  }

  // Reads elements [0, count) of an array map in batches.
  bool read_array(int fd, uint32_t count, void* values, size_t value_size) {
    keys_.resize(std::max<size_t>(keys_.size(), count));
    uint32_t done = 0, batch = 0;
    bool first = true;
    while (done < count) {
      uint32_t n = count - done;
      LIBBPF_OPTS(bpf_map_batch_opts, opts);
      int err = bpf_map_lookup_batch(fd, first ? nullptr : &batch, &batch, keys_.data() + done,
                                     static_cast<char*>(values) + done * value_size, &n, &opts);
      if (err && errno != ENOENT) return false;
      done += n;
      first = false;
      if (err || n == 0) break;
    }
    return done >= count;
  }

  void poll() {
    poll_round_++;
    const bool full = table_filled();
    const uint32_t high = std::min<uint32_t>(skel_->data->next_fresh_slot, max_processes_);
    infos_.resize(high);
    values_.resize(static_cast<size_t>(high) * cpus_);
    if (!read_array(bpf_map__fd(skel_->maps.slot_info), high, infos_.data(), sizeof(tc_slot_info)) ||
        !read_array(bpf_map__fd(skel_->maps.slot_bytes), high, values_.data(), sizeof(tc_slot_bytes) * cpus_))
      return;
    for (uint32_t i = 0; i < high; i++) {
      Slot& slot = slots_[i];
      const tc_slot_info& info = infos_[i];
      const Totals t = sum(&values_[static_cast<size_t>(i) * cpus_]);
      if (slot.retired_round) {
        // Taken back in the last reading: its last bytes, then it is free.
        account(slot, t);
        if (slot.retired_round < poll_round_) free_slot(i);
        continue;
      }
      if (info.owner.tgid == 0) {
        // Free, or handed back at once by a CPU that lost the race to make
        // the same process's slot.
        if (slot.key.tgid != 0 && i != TC_SYSTEM_SLOT) slot = Slot{};
        continue;
      }
      if (slot.key.tgid != info.owner.tgid || slot.key.start != info.owner.start) {
        slot = Slot{};  // handed out by the kernel since: its counts start at 0
        slot.key = info.owner;
      }
      account(slot, t);
      if (i == TC_SYSTEM_SLOT) continue;
      const bool quiet = slot.active_round < poll_round_;
      if (info.exited) {
        // Its sockets may still move bytes as its files close, just after the
        // mark: take the slot one reading later, unless the table is full.
        if (!slot.exited_round) slot.exited_round = poll_round_;
        if (slot.exited_round < poll_round_ || full) retire(i, true);
      } else if (quiet && (full || ended(slot.key))) {
        // A socket that outlived its process made this one and is done; or
        // the table is full and a quiet process makes room.
        retire(i, ended(slot.key));
      }
    }
    log_lost();
  }

  // Slots quiet since the last sweep whose process is gone (it ended without
  // a notice, or a socket made the slot again after it ended), and slots of
  // live processes quiet for half a minute: they take a new one with their
  // next byte.
  void sweep() {
    round_of_sweeps_++;
    ProcessInfo& info = system_process_info();
    for (uint32_t i = 0; i < slots_.size(); i++) {
      Slot& slot = slots_[i];
      if (i == TC_SYSTEM_SLOT || slot.key.tgid == 0 || slot.retired_round) continue;
      if (slot.active_round > last_sweep_round_) continue;
      auto start = info.start_time(slot.key.tgid);
      const bool gone = !start || *start != slot.key.start;
      if (gone || poll_round_ - slot.active_round >= quiet_rounds_) retire(i, gone);
    }
    last_sweep_round_ = poll_round_;
    std::set<tc_proc_key, KeyLess> held;
    for (const auto& s : slots_)
      if (s.key.tgid != 0) held.insert(s.key);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (round_of_sweeps_ - it->second.sweep > 2 && !held.count(it->first)) {
        names_.erase(it->first);
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Whether packets found no free slot since the last reading.
  bool table_filled() {
    const int fd = bpf_map__fd(skel_->maps.lost);
    uint64_t now[TC_LOST_SLOTS] = {};
    std::vector<uint64_t> per_cpu(cpus_);
    for (uint32_t slot = 0; slot < TC_LOST_SLOTS; slot++) {
      if (bpf_map_lookup_elem(fd, &slot, per_cpu.data()) != 0) return false;
      for (uint64_t v : per_cpu) now[slot] += v;
    }
    const bool grew = now[TC_LOST_PACKETS] != lost_now_[TC_LOST_PACKETS];
    std::copy(std::begin(now), std::end(now), std::begin(lost_now_));
    return grew;
  }

  void log_lost() {
    if (lost_now_[TC_LOST_PACKETS] == lost_[TC_LOST_PACKETS]) return;
    // Once a minute at most while the table stays full.
    auto t = std::chrono::steady_clock::now();
    if (lost_logged_ && t - *lost_logged_ < std::chrono::minutes(1)) return;
    lost_logged_ = t;
    if (notice_)
      notice_(fmt::format(
          "Traffic capture: the per-process table ({} processes) is full; {} bytes in {} packets were counted as "
          "System",
          max_processes_, lost_now_[TC_LOST_BYTES] - lost_[TC_LOST_BYTES],
          lost_now_[TC_LOST_PACKETS] - lost_[TC_LOST_PACKETS]));
    std::copy(std::begin(lost_now_), std::end(lost_now_), std::begin(lost_));
  }

  traffic_counter* skel_;
  TrafficSink sink_;
  CaptureNotice notice_;
  uint32_t max_processes_;
  NameMap names_;
  size_t cpus_;
  unsigned sweep_every_ = 30;
  uint64_t quiet_rounds_ = 30;
  unsigned reads_ = 0;
  uint64_t round_of_sweeps_ = 0;
  uint64_t last_sweep_round_ = 0;
  std::vector<Slot> slots_;
  std::vector<uint32_t> keys_;
  std::vector<tc_slot_info> infos_;
  std::vector<tc_slot_bytes> values_;
  std::map<tc_proc_key, Retired, KeyLess> retired_;
  uint64_t poll_round_ = 0;
  uint64_t lost_[TC_LOST_SLOTS] = {};      // as of the last line logged
  uint64_t lost_now_[TC_LOST_SLOTS] = {};  // as of the last reading
  std::optional<std::chrono::steady_clock::time_point> lost_logged_;
};

class EbpfBackend final : public CaptureBackend {
 public:
  EbpfBackend(std::chrono::milliseconds interval, uint32_t max_processes, std::string cgroup)
      : interval_(interval),
        max_processes_(max_processes ? std::max<uint32_t>(max_processes, 2) : TC_MAX_PROCS),
        cgroup_(std::move(cgroup)) {}
  std::string name() const override { return kMechanism; }

  std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start(TrafficSink sink, CaptureNotice notice) override {
    auto mount = cgroup_.empty() ? cgroup2_mount() : cgroup_;
    if (!mount) return std::unexpected(CaptureError{CaptureErrorKind::InvalidName, 0, "no cgroup v2 mount"});
    int cg = ::open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cg < 0) return std::unexpected(CaptureError{CaptureErrorKind::Os, errno, "open " + *mount});

    libbpf_set_print(libbpf_quiet);
    auto fail = [&](int err, std::string what, traffic_counter* skel) {
      if (skel) traffic_counter__destroy(skel);
      ::close(cg);
      return std::unexpected(CaptureError{CaptureErrorKind::Os, err, std::move(what)});
    };
    // Without the drop notice the kernel programs still load: datagrams
    // dropped for a full receive queue then stay counted as received.
    const bool drop_notices = udp_drop_tracepoint_has_packet();
    traffic_counter* skel = nullptr;
    for (bool with_drops : {drop_notices, false}) {
      skel = traffic_counter__open();
      if (!skel) return fail(errno, "open kernel programs", nullptr);
      long tck = ::sysconf(_SC_CLK_TCK);
      skel->rodata->ns_per_tick = tck > 0 ? 1'000'000'000ull / static_cast<uint64_t>(tck) : 10'000'000ull;
      skel->rodata->slot_count = max_processes_;
      for (bpf_map* m : {skel->maps.proc_slots, skel->maps.slot_info, skel->maps.slot_bytes, skel->maps.free_slots,
                         skel->maps.proc_names})
        bpf_map__set_max_entries(m, max_processes_);
      bpf_program__set_autoload(skel->progs.uncount_dropped, with_drops);
      if (traffic_counter__load(skel) == 0) break;
      const int err = errno;
      traffic_counter__destroy(skel);
      skel = nullptr;
      if (!with_drops) return fail(err, "load kernel programs", nullptr);
    }

    // The system's slot takes what a full table cannot place.
    tc_slot_info system{};
    system.owner = kSystemKey;
    const uint32_t system_slot = TC_SYSTEM_SLOT;
    if (bpf_map_update_elem(bpf_map__fd(skel->maps.slot_info), &system_slot, &system, BPF_ANY) != 0 ||
        bpf_map_update_elem(bpf_map__fd(skel->maps.proc_slots), &kSystemKey, &system_slot, BPF_ANY) != 0)
      return fail(errno, "prepare the process table", skel);

    // New sockets are stamped from here on; the ones open before are matched
    // once, before any packet is counted.
    skel->links.stamp_socket = bpf_program__attach_cgroup(skel->progs.stamp_socket, cg);
    if (!skel->links.stamp_socket) return fail(errno, "attach to " + *mount, skel);
    skel->links.note_exit = bpf_program__attach_raw_tracepoint(skel->progs.note_exit, "sched_process_exit");
    const bool exit_notices = skel->links.note_exit != nullptr;
    if (!exit_notices) {
      skel->links.note_exit = nullptr;
      if (notice)
        notice(fmt::format("Traffic capture: no process exit notices (error {}); ended processes are found by a sweep",
                           errno));
    }
    bool dropped_uncounted = false;
    if (bpf_program__autoload(skel->progs.uncount_dropped)) {
      skel->links.uncount_dropped = bpf_program__attach(skel->progs.uncount_dropped);
      dropped_uncounted = skel->links.uncount_dropped != nullptr;
      if (!dropped_uncounted) skel->links.uncount_dropped = nullptr;
    }
    if (!dropped_uncounted && notice)
      notice(
          "Traffic capture: the kernel does not report datagrams dropped for a full receive queue; they count as "
          "received");
    NameMap names;
    resolve_existing_sockets(bpf_map__fd(skel->maps.known_sockets), names, system_process_info());
    for (auto [prog, link] : {std::pair{skel->progs.count_egress, &skel->links.count_egress},
                              std::pair{skel->progs.count_ingress, &skel->links.count_ingress}}) {
      *link = bpf_program__attach_cgroup(prog, cg);
      if (!*link) {
        *link = nullptr;
        return fail(errno, "attach to " + *mount, skel);
      }
    }
    ::close(cg);

    auto capture = std::make_unique<EbpfCapture>(skel, std::move(sink), std::move(notice), interval_, max_processes_,
                                                 std::move(names), exit_notices);
    return start_polling(std::move(capture));
  }

 private:
  std::chrono::milliseconds interval_;
  uint32_t max_processes_;
  std::string cgroup_;
};

#else

class EbpfBackend final : public CaptureBackend {
 public:
  EbpfBackend(std::chrono::milliseconds, uint32_t, const std::string&) {}
  std::string name() const override { return kMechanism; }
  std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start(TrafficSink, CaptureNotice) override {
    return std::unexpected(CaptureError{CaptureErrorKind::Os, ENOSYS, "not built with the kernel programs"});
  }
};

#endif

}  // namespace

std::unique_ptr<CaptureBackend> make_ebpf_capture_backend(std::chrono::milliseconds poll_interval,
                                                          uint32_t max_processes, std::string cgroup) {
  return std::make_unique<EbpfBackend>(poll_interval, max_processes, std::move(cgroup));
}

}  // namespace brolt
