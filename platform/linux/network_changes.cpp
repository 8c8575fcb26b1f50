// How this system makes each network change: sysctl files under /proc/sys,
// receive-queue masks in sysfs, and ip, ethtool, NetworkManager (nmcli) and
// systemd-resolved (resolvectl), each run from an argument list, never a
// shell.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "platform/metered_profile.h"
#include "platform/network_changes.h"

namespace brolt {
namespace {

using namespace netop;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

const char* on_off(bool b) { return b ? "on" : "off"; }

// Opens without O_CREAT, so a setting this kernel lacks is an error and not a new file. O_NOFOLLOW
// refuses a path whose last part is a symbolic link.
Status write_value(const fs::path& path, std::string_view value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::string line = std::string(value) + "\n";
  bool ok = write_all(fd, line);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) return fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
  return {};
}

Result<std::string> read_value(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return fail(text.error());
  return trim_white_space(*text);
}

// A CPU mask of every configured processor in the sysfs form: 32-bit groups
// in hexadecimal, most significant first, separated by commas.
std::string all_cpus_mask() {
  // sysconf answers -1 on failure; that becomes one processor, so the mask has at least one bit.
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  if (n < 1) n = 1;
  std::vector<uint32_t> groups(static_cast<size_t>((n + 31) / 32), 0);
  for (long i = 0; i < n; i++) groups[static_cast<size_t>(i / 32)] |= 1u << (i % 32);
  std::string out;
  for (size_t i = groups.size(); i-- > 0;) {
    if (!out.empty()) out += ",";
    // Only the leading group goes without padding. With 40 processors the groups are ffffffff and
    // ff, low one first, and the result is "ff,ffffffff".
    out += i + 1 == groups.size() ? fmt::format("{:x}", groups[i]) : fmt::format("{:08x}", groups[i]);
  }
  return out;
}

struct NmDevice {
  std::string uuid;
  std::string type;  // "ethernet", "wifi", ...
};

// Turns one NetOp at a time into file writes and commands. A skipped change returns success from
// change() and is told apart only by the reason skip() leaves in skipped_, so apply() clears that
// first and two apply() calls must not run on one object at once.
class LinuxNetworkChanger final : public NetworkChanger {
 public:
  LinuxNetworkChanger(ProcessRunner& runner, LinuxNetPaths paths, std::function<void(const std::string&)> log)
      : runner_(runner), paths_(std::move(paths)), log_(std::move(log)) {}

  OpOutcome apply(const NetOp& op) override {
    skipped_.reset();
    Status st = change(op);
    if (!st) return {OpState::Failed, st.error()};
    if (skipped_) return {OpState::Skipped, *skipped_};
    return {};
  }

 private:
  void log(const std::string& line) {
    if (log_) log_(line);
  }

  // The lambdas must cover each alternative of the variant and agree on the return type Status, or
  // this does not compile. That is why those with a bare `return {}` spell the type out.
  Status change(const NetOp& op) {
    return std::visit(
        Overloaded{
            [&](const CongestionProvider& o) {
              return write_value(ipv4("tcp_congestion_control"), linux_congestion_name(o.name));
            },
            [&](const Autotuning& o) {
              return write_value(ipv4("tcp_moderate_rcvbuf"), o.level == "disabled" ? "0" : "1");
            },
            [&](const ReceiveSideScaling& o) { return receive_spreading(o); },
            [&](const Ecn& o) -> Status {
              if (o.enabled) return write_value(ipv4("tcp_ecn"), "1");
              // 0 and 2 both count as off; only a full "on" is taken back, to
              // the kernel's own default.
              auto now = read_value(ipv4("tcp_ecn"));
              if (now && *now != "1") return {};
              return write_value(ipv4("tcp_ecn"), "2");
            },
            [&](const EnergyEfficientEthernet& o) {
              return tool({"ethtool", "--set-eee", o.adapter, "eee", on_off(o.enabled)});
            },
            [&](const DeliveryOptimization&) -> Status { return {}; },
            [&](const DnsServers& o) { return dns(o); },
            [&](const AdapterMtu& o) -> Status {
              // Changes the running link first. A refusal ends here, so the stored profile never
              // gets a value the link did not take.
              if (auto st = tool({"ip", "link", "set", "dev", o.adapter, "mtu", std::to_string(o.mtu)}); !st) return st;
              // NetworkManager would put the old value back at the next connect.
              auto nm = nm_device(o.adapter);
              if (!nm) return {};
              std::string key = nm->type == "wifi" ? "802-11-wireless.mtu" : "802-3-ethernet.mtu";
              // For other types, such as a bridge, the stored profile stays as it is and the
              // change holds for the running link alone.
              if (nm->type != "wifi" && nm->type != "ethernet") return {};
              return tool({"nmcli", "connection", "modify", "uuid", nm->uuid, key, std::to_string(o.mtu)});
            },
            [&](const FlushDns&) -> Status {
              // Without systemd-resolved there is no cache of the system's to flush.
              auto out = runner_.run({"resolvectl", {"flush-caches"}, std::nullopt, std::chrono::seconds(30), {}});
              if (!out) return skip("flush-dns", "no resolver cache on this system");
              if (out->exit_code != 0)
                return fail(fmt::format("resolvectl exited with {}: {}", out->exit_code,
                                        trim_white_space(utf8_lossy(out->err))));
              return {};
            },
            [&](const ResetWinsock&) { return skip("winsock reset", "no equivalent on this system"); },
            [&](const ResetIpStack&) { return skip("ip stack reset", "no equivalent on this system"); },
            [&](const ConnectionCost& o) {
              // NetworkManager keeps connection ids in lower case.
              return make_system_metered_profiles(runner_)->set_user_cost(ascii_lower(o.adapter_id), o.metered ? 2 : 1);
            },
        },
        op);
  }

  Status skip(const char* what, const char* why) {
    log(fmt::format("{}: {}, skipped", what, why));
    skipped_ = why;
    return {};
  }

  fs::path ipv4(const char* name) const { return paths_.proc_sys / "net" / "ipv4" / name; }

  // The first element is the program and must be there. A run cut off by the time limit comes back
  // from the Linux runner with exit code -1, so it fails here like any other nonzero exit.
  Status tool(std::vector<std::string> argv) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    auto out = runner_.run({program, argv, std::nullopt, std::chrono::seconds(30), {}});
    if (!out) return fail(fmt::format("{}: {}", program, out.error()));
    if (out->exit_code != 0) {
      std::string err = trim_white_space(utf8_lossy(out->err));
      return fail(fmt::format("{} exited with {}{}{}", program, out->exit_code, err.empty() ? "" : ": ", err));
    }
    return {};
  }

  // The NetworkManager connection on the device; none without NetworkManager
  // or when it does not manage the device.
  std::optional<NmDevice> nm_device(const std::string& adapter) {
    // Each adapter is looked up once in the life of this object, and the answer "none" is
    // remembered too.
    if (auto it = std::find_if(nm_.begin(), nm_.end(), [&](auto& p) { return p.first == adapter; }); it != nm_.end())
      return it->second;
    std::optional<NmDevice> found;
    auto out = runner_.run({"nmcli",
                            {"-t", "-f", "GENERAL.CON-UUID,GENERAL.TYPE", "device", "show", adapter},
                            std::nullopt,
                            std::chrono::seconds(30),
                            {}});
    if (out && out->exit_code == 0) {
      NmDevice d;
      for (const auto& line : split_string(utf8_lossy(out->out), '\n')) {
        std::string l = trim_white_space(line);
        // Terse output has one NAME:value pair to a line; 17 and 13 are the lengths of the two
        // prefixes with their colons.
        if (l.starts_with("GENERAL.CON-UUID:")) d.uuid = l.substr(17);
        if (l.starts_with("GENERAL.TYPE:")) d.type = l.substr(13);
      }
      // The check wants braces and nmcli prints none. A device whose UUID does not pass counts as
      // unmanaged, since later commands address the connection by it.
      if (is_braced_guid("{" + d.uuid + "}")) found = d;
    }
    nm_.emplace_back(adapter, found);
    return found;
  }

  // Sets the adapter's servers, or with an empty list gives it back to the automatic ones. With
  // NetworkManager the stored connection is changed and then reapplied; otherwise systemd-resolved
  // takes a setting for the link.
  Status dns(const DnsServers& o) {
    if (auto nm = nm_device(o.adapter)) {
      std::vector<std::string> v4, v6;
      for (const auto& s : o.servers) (s.find(':') == std::string::npos ? v4 : v6).push_back(s);
      std::vector<std::string> argv{"nmcli", "connection", "modify", "uuid", nm->uuid};
      // Two IPv4 servers add ipv4.dns "a,b" and ipv4.ignore-auto-dns "yes", and IPv6 is untouched.
      // An empty request adds both families with an empty list and "no", which brings back the
      // servers the network announces.
      auto family = [&](const char* fam, const std::vector<std::string>& list) {
        if (!o.servers.empty() && list.empty()) return;  // leave the other family alone
        argv.insert(argv.end(), {std::string(fam) + ".dns", join_strings(list, ","),
                                 std::string(fam) + ".ignore-auto-dns", list.empty() ? "no" : "yes"});
      };
      family("ipv4", v4);
      family("ipv6", v6);
      if (auto st = tool(argv); !st) return st;
      // The modify command changes the stored connection alone; reapply brings it to the running
      // device.
      return tool({"nmcli", "device", "reapply", o.adapter});
    }
    if (o.servers.empty()) return tool({"resolvectl", "revert", o.adapter});
    std::vector<std::string> argv{"resolvectl", "dns", o.adapter};
    argv.insert(argv.end(), o.servers.begin(), o.servers.end());
    return tool(argv);
  }

  // Works through rps_cpus, the mask of processors that may handle a queue's packets; 0 turns the
  // spreading off. Enabling writes it just for a lone queue. Disabling clears it on each queue and
  // stops at the first error, with earlier queues already cleared.
  Status receive_spreading(const ReceiveSideScaling& o) {
    const std::vector<fs::path> queues = linux_receive_queues(paths_, o.adapter);
    if (queues.empty()) return fail(o.adapter + ": no receive queues");
    if (o.enabled) {
      // Several hardware queues already spread the work.
      if (queues.size() > 1) return {};
      return write_value(queues.front() / "rps_cpus", all_cpus_mask());
    }
    for (const auto& q : queues)
      if (auto st = write_value(q / "rps_cpus", "0"); !st) return st;
    return {};
  }

  ProcessRunner& runner_;
  LinuxNetPaths paths_;
  std::function<void(const std::string&)> log_;
  std::optional<std::string> skipped_;
  std::vector<std::pair<std::string, std::optional<NmDevice>>> nm_;
};

}  // namespace

// `runner` is kept by reference and must outlive the changer.
std::unique_ptr<NetworkChanger> make_linux_network_changer(ProcessRunner& runner, LinuxNetPaths paths,
                                                           std::function<void(const std::string&)> log) {
  return std::make_unique<LinuxNetworkChanger>(runner, std::move(paths), std::move(log));
}

// A missing directory yields an empty list, not an exception. Sorting is by text, so rx-10 comes
// before rx-2, but rx-0 stays first, which matters where callers take front().
std::vector<fs::path> linux_receive_queues(const LinuxNetPaths& paths, const std::string& adapter) {
  std::vector<fs::path> queues;
  std::error_code ec;
  for (const auto& q : fs::directory_iterator(paths.sys_class_net / adapter / "queues", ec))
    if (q.path().filename().string().starts_with("rx-")) queues.push_back(q.path());
  std::sort(queues.begin(), queues.end());
  return queues;
}

// Meant for names that become a path part or a command argument: "/" and ".." would lead out of
// the adapter's directory, and a leading "-" would read as an option. 15 is the kernel's limit,
// its 16-byte buffer less the final null.
bool is_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') return false;
  // Unsigned, so bytes of 0x80 and up are not negative and do not fall under c <= 0x20.
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string linux_congestion_name(std::string_view provider) {
  if (provider == "newreno") return "reno";
  if (provider == "default") return "cubic";
  return std::string(provider);
}

// Not a full inverse of linux_congestion_name(): "default" is written as "cubic" and reads back as
// "cubic".
std::string provider_from_linux_congestion(std::string_view linux_name) {
  if (linux_name == "reno") return "newreno";
  return std::string(linux_name);
}

}  // namespace brolt
