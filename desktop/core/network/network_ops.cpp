#include "desktop/core/network/network_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "desktop/core/network/command_runners.h"
#include "platform/metered_profile.h"

namespace brolt {
namespace {

using namespace netop;

constexpr const char* kDeliveryOptimizationPolicy =
    "'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization'";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

const char* on_off(bool b) { return b ? "on" : "off"; }
const char* enabled_text(bool b) { return b ? "enabled" : "disabled"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A name shown to PowerShell as a literal: any text but control characters.
Status check_name(std::string_view what, std::string_view name) {
  if (name.empty()) return fail(fmt::format("The {} is empty.", what));
  if (!valid_utf8(name)) return fail(fmt::format("The {} is not valid text.", what));
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return fail(fmt::format("The {} holds a control character.", what));
  return {};
}

std::string ps_literal(std::string_view name) { return "'" + powershell_quote(name) + "'"; }

// --- Linux executor ---

Status write_value(const fs::path& path, std::string_view value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::string line = std::string(value) + "\n";
  bool ok = write_all(fd, line);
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
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  if (n < 1) n = 1;
  std::vector<uint32_t> groups(static_cast<size_t>((n + 31) / 32), 0);
  for (long i = 0; i < n; i++) groups[static_cast<size_t>(i / 32)] |= 1u << (i % 32);
  std::string out;
  for (size_t i = groups.size(); i-- > 0;) {
    if (!out.empty()) out += ",";
    out += i + 1 == groups.size() ? fmt::format("{:x}", groups[i]) : fmt::format("{:08x}", groups[i]);
  }
  return out;
}

struct NmDevice {
  std::string uuid;
  std::string type;  // "ethernet", "wifi", ...
};

class LinuxExecutor {
 public:
  explicit LinuxExecutor(const OpExecution& e) : e_(e) {}

  OpOutcome apply(const NetOp& op) {
    skipped_.reset();
    Status st = change(op);
    if (!st) return {OpState::Failed, st.error()};
    if (skipped_) return {OpState::Skipped, *skipped_};
    return {};
  }

  void log(const std::string& line) {
    if (e_.log) e_.log(line);
  }

 private:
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
              if (auto st = tool({"ip", "link", "set", "dev", o.adapter, "mtu", std::to_string(o.mtu)}); !st) return st;
              // NetworkManager would put the old value back at the next connect.
              auto nm = nm_device(o.adapter);
              if (!nm) return {};
              std::string key = nm->type == "wifi" ? "802-11-wireless.mtu" : "802-3-ethernet.mtu";
              if (nm->type != "wifi" && nm->type != "ethernet") return {};
              return tool({"nmcli", "connection", "modify", "uuid", nm->uuid, key, std::to_string(o.mtu)});
            },
            [&](const FlushDns&) -> Status {
              // Without systemd-resolved there is no cache of the system's to flush.
              auto out = e_.runner.run({"resolvectl", {"flush-caches"}, std::nullopt, std::chrono::seconds(30), {}});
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
              return make_system_metered_profiles(e_.runner)->set_user_cost(ascii_lower(o.adapter_id),
                                                                            o.metered ? 2 : 1);
            },
        },
        op);
  }

  Status skip(const char* what, const char* why) {
    log(fmt::format("{}: {}, skipped", what, why));
    skipped_ = why;
    return {};
  }

  fs::path ipv4(const char* name) const { return e_.paths.proc_sys / "net" / "ipv4" / name; }

  Status tool(std::vector<std::string> argv) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    auto out = e_.runner.run({program, argv, std::nullopt, std::chrono::seconds(30), {}});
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
    if (auto it = std::find_if(nm_.begin(), nm_.end(), [&](auto& p) { return p.first == adapter; }); it != nm_.end())
      return it->second;
    std::optional<NmDevice> found;
    auto out = e_.runner.run({"nmcli",
                              {"-t", "-f", "GENERAL.CON-UUID,GENERAL.TYPE", "device", "show", adapter},
                              std::nullopt,
                              std::chrono::seconds(30),
                              {}});
    if (out && out->exit_code == 0) {
      NmDevice d;
      for (const auto& line : split(utf8_lossy(out->out), '\n')) {
        std::string l = trim_white_space(line);
        if (l.starts_with("GENERAL.CON-UUID:")) d.uuid = l.substr(17);
        if (l.starts_with("GENERAL.TYPE:")) d.type = l.substr(13);
      }
      if (is_braced_guid("{" + d.uuid + "}")) found = d;
    }
    nm_.emplace_back(adapter, found);
    return found;
  }

  Status dns(const DnsServers& o) {
    if (auto nm = nm_device(o.adapter)) {
      std::vector<std::string> v4, v6;
      for (const auto& s : o.servers) (s.find(':') == std::string::npos ? v4 : v6).push_back(s);
      std::vector<std::string> argv{"nmcli", "connection", "modify", "uuid", nm->uuid};
      auto family = [&](const char* fam, const std::vector<std::string>& list) {
        if (!o.servers.empty() && list.empty()) return;  // leave the other family alone
        argv.insert(argv.end(), {std::string(fam) + ".dns", join(list, ","), std::string(fam) + ".ignore-auto-dns",
                                 list.empty() ? "no" : "yes"});
      };
      family("ipv4", v4);
      family("ipv6", v6);
      if (auto st = tool(argv); !st) return st;
      return tool({"nmcli", "device", "reapply", o.adapter});
    }
    if (o.servers.empty()) return tool({"resolvectl", "revert", o.adapter});
    std::vector<std::string> argv{"resolvectl", "dns", o.adapter};
    argv.insert(argv.end(), o.servers.begin(), o.servers.end());
    return tool(argv);
  }

  Status receive_spreading(const ReceiveSideScaling& o) {
    std::vector<fs::path> queues;
    std::error_code ec;
    for (const auto& q : fs::directory_iterator(e_.paths.sys_class_net / o.adapter / "queues", ec))
      if (q.path().filename().string().starts_with("rx-")) queues.push_back(q.path());
    if (queues.empty()) return fail(o.adapter + ": no receive queues");
    std::sort(queues.begin(), queues.end());
    if (o.enabled) {
      // Several hardware queues already spread the work.
      if (queues.size() > 1) return {};
      return write_value(queues.front() / "rps_cpus", all_cpus_mask());
    }
    for (const auto& q : queues)
      if (auto st = write_value(q / "rps_cpus", "0"); !st) return st;
    return {};
  }

  const OpExecution& e_;
  std::optional<std::string> skipped_;
  std::vector<std::pair<std::string, std::optional<NmDevice>>> nm_;
};

std::string describe(const NetOp& op) {
  auto args = helper_arguments(std::span<const NetOp>(&op, 1));
  return args.empty() ? "registry" : join(args, " ");
}

}  // namespace

bool is_congestion_provider_name(std::string_view n) {
  return n == "bbr" || n == "cubic" || n == "dctcp" || n == "newreno" || n == "default";
}

bool is_autotuning_level(std::string_view l) {
  return l == "disabled" || l == "highlyrestricted" || l == "restricted" || l == "normal" || l == "experimental";
}

bool is_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') return false;
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool is_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  unsigned char buf[16];
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (!is_interface_name(zone)) return false;
  }
  return ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Status validate_op(const NetOp& op) {
  return std::visit(Overloaded{
                        [](const CongestionProvider& o) -> Status {
                          if (!is_congestion_provider_name(o.name))
                            return fail("Unknown congestion provider: " + o.name);
                          return {};
                        },
                        [](const Autotuning& o) -> Status {
                          if (!is_autotuning_level(o.level)) return fail("Unknown auto-tuning level: " + o.level);
                          return {};
                        },
                        [](const ReceiveSideScaling& o) { return check_name("adapter name", o.adapter); },
                        [](const Ecn&) -> Status { return {}; },
                        [](const EnergyEfficientEthernet& o) { return check_name("adapter name", o.adapter); },
                        [](const DeliveryOptimization&) -> Status { return {}; },
                        [](const DnsServers& o) -> Status {
                          if (auto st = check_name("adapter name", o.adapter); !st) return st;
                          for (const auto& s : o.servers)
                            if (!is_ip_literal(s)) return fail("Not an IP address: " + s);
                          return {};
                        },
                        [](const AdapterMtu& o) -> Status {
                          if (auto st = check_name("adapter name", o.adapter); !st) return st;
                          if (o.mtu < kMinMtu || o.mtu > kMaxMtu)
                            return fail(fmt::format("MTU {} is outside {}..{}", o.mtu, kMinMtu, kMaxMtu));
                          return {};
                        },
                        [](const FlushDns&) -> Status { return {}; },
                        [](const ResetWinsock&) -> Status { return {}; },
                        [](const ResetIpStack&) -> Status { return {}; },
                        [](const ConnectionCost& o) -> Status {
                          if (o.wlan) {
                            if (auto st = check_name("profile name", o.profile_name); !st) return st;
                            if (!o.adapter_id.empty() && !is_braced_guid(o.adapter_id))
                              return fail("Not a connection id: " + o.adapter_id);
                            return {};
                          }
                          if (!is_braced_guid(o.adapter_id)) return fail("Not a connection id: " + o.adapter_id);
                          return {};
                        },
                    },
                    op);
}

Status validate_ops(std::span<const NetOp> ops) {
  for (const auto& op : ops)
    if (auto st = validate_op(op); !st) return st;
  return {};
}

std::vector<std::string> powershell_statements(const NetOp& op) {
  return std::visit(
      Overloaded{
          [](const CongestionProvider& o) -> std::vector<std::string> {
            return {"netsh int tcp set supplemental template=internet congestionprovider=" + o.name};
          },
          [](const Autotuning& o) -> std::vector<std::string> {
            return {"netsh int tcp set global autotuninglevel=" + o.level};
          },
          [](const ReceiveSideScaling& o) -> std::vector<std::string> {
            return {std::string("netsh int tcp set global rss=") + enabled_text(o.enabled)};
          },
          [](const Ecn& o) -> std::vector<std::string> {
            return {std::string("netsh int tcp set global ecncapability=") + enabled_text(o.enabled)};
          },
          [](const EnergyEfficientEthernet& o) -> std::vector<std::string> {
            if (o.enabled)
              return {"Set-NetAdapterAdvancedProperty -Name " + ps_literal(o.adapter) +
                      " -DisplayName '*Energy-Efficient*' -DisplayValue 'Enabled' -NoRestart"};
            return {"Set-NetAdapterAdvancedProperty -Name " + ps_literal(o.adapter) +
                    " -DisplayName '*Energy-Efficient*', '*Green*' -DisplayValue 'Disabled' -NoRestart"};
          },
          [](const DeliveryOptimization& o) -> std::vector<std::string> {
            if (!o.download_mode)
              return {std::string("Remove-ItemProperty -Path ") + kDeliveryOptimizationPolicy +
                      " -Name 'DODownloadMode' -ErrorAction SilentlyContinue"};
            return {std::string("New-Item -Path ") + kDeliveryOptimizationPolicy + " -Force | Out-Null",
                    fmt::format("Set-ItemProperty -Path {} -Name 'DODownloadMode' -Value {} -Type DWord",
                                kDeliveryOptimizationPolicy, *o.download_mode)};
          },
          [](const DnsServers& o) -> std::vector<std::string> {
            if (o.servers.empty())
              return {"Set-DnsClientServerAddress -InterfaceAlias " + ps_literal(o.adapter) + " -ResetServerAddresses"};
            std::vector<std::string> items;
            items.reserve(o.servers.size());
            for (const auto& s : o.servers) items.push_back(ps_literal(s));
            return {"Set-DnsClientServerAddress -InterfaceAlias " + ps_literal(o.adapter) + " -ServerAddresses @(" +
                    join(items, ",") + ")"};
          },
          [](const AdapterMtu& o) -> std::vector<std::string> {
            return {fmt::format("netsh int ipv4 set subinterface {} mtu={} store=persistent", ps_literal(o.adapter),
                                o.mtu)};
          },
          [](const FlushDns&) -> std::vector<std::string> { return {"ipconfig /flushdns"}; },
          [](const ResetWinsock&) -> std::vector<std::string> { return {"netsh winsock reset"}; },
          [](const ResetIpStack&) -> std::vector<std::string> { return {"netsh int ip reset"}; },
          [](const ConnectionCost& o) -> std::vector<std::string> {
            if (o.wlan)
              return {"netsh wlan set profileparameter name=" + ps_literal(o.profile_name) +
                      (o.metered ? " cost=Fixed" : " cost=Unrestricted")};
            return {fmt::format("reg.exe add \"HKLM\\SOFTWARE\\Microsoft\\DusmSvc\\Profiles\\{}\\*\" /v UserCost "
                                "/t REG_DWORD /d {} /f | Out-Null",
                                o.adapter_id, o.metered ? 2 : 0),
                    "Restart-Service -Name DusmSvc -Force"};
          },
      },
      op);
}

std::string powershell_script(std::span<const NetOp> ops, bool keep_going) {
  std::string script = keep_going ? "$ErrorActionPreference = 'SilentlyContinue';\n" : "";
  for (const auto& op : ops)
    for (const auto& st : powershell_statements(op)) script += st + ";\n";
  return script;
}

bool is_registry_op(const NetOp& op) { return std::holds_alternative<DeliveryOptimization>(op); }

std::vector<std::string> helper_arguments(std::span<const NetOp> ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::visit(Overloaded{
                   [&](const CongestionProvider& o) {
                     out.insert(out.end(), {"congestion", o.name});
                   },
                   [&](const Autotuning& o) {
                     out.insert(out.end(), {"autotuning", o.level});
                   },
                   [&](const ReceiveSideScaling& o) {
                     out.insert(out.end(), {"rss", o.adapter, on_off(o.enabled)});
                   },
                   [&](const Ecn& o) {
                     out.insert(out.end(), {"ecn", on_off(o.enabled)});
                   },
                   [&](const EnergyEfficientEthernet& o) {
                     out.insert(out.end(), {"eee", o.adapter, on_off(o.enabled)});
                   },
                   [&](const DeliveryOptimization&) {},
                   [&](const DnsServers& o) {
                     if (o.servers.empty())
                       out.insert(out.end(), {"dns-reset", o.adapter});
                     else
                       out.insert(out.end(), {"dns", o.adapter, join(o.servers, ",")});
                   },
                   [&](const AdapterMtu& o) {
                     out.insert(out.end(), {"mtu", o.adapter, std::to_string(o.mtu)});
                   },
                   [&](const FlushDns&) { out.push_back("flush-dns"); },
                   [&](const ResetWinsock&) { out.push_back("winsock-reset"); },
                   [&](const ResetIpStack&) { out.push_back("ip-reset"); },
                   [&](const ConnectionCost& o) {
                     out.insert(out.end(), {"metered", o.adapter_id, on_off(o.metered)});
                   },
               },
               op);
  }
  return out;
}

Result<std::vector<NetOp>> parse_helper_arguments(std::span<const std::string> args) {
  std::vector<NetOp> ops;
  size_t i = 0;
  auto next = [&](const std::string& op) -> Result<std::string> {
    if (i >= args.size()) return fail("missing value after " + op);
    return args[i++];
  };
  auto flag = [&](const std::string& op) -> Result<bool> {
    auto v = next(op);
    if (!v) return fail(v.error());
    if (*v == "on") return true;
    if (*v == "off") return false;
    return fail(op + " takes on or off, not '" + *v + "'");
  };
  auto adapter = [&](const std::string& op) -> Result<std::string> {
    auto v = next(op);
    if (!v) return fail(v.error());
    if (!is_interface_name(*v)) return fail("not an interface name: '" + *v + "'");
    return *v;
  };
  while (i < args.size()) {
    const std::string& op = args[i++];
    Result<NetOp> parsed = fail("unknown operation '" + op + "'");
    if (op == "congestion") {
      if (auto v = next(op))
        parsed = CongestionProvider{*v};
      else
        parsed = fail(v.error());
    } else if (op == "autotuning") {
      if (auto v = next(op))
        parsed = Autotuning{*v};
      else
        parsed = fail(v.error());
    } else if (op == "rss" || op == "eee") {
      auto a = adapter(op);
      if (!a) return fail(a.error());
      auto f = flag(op);
      if (!f) return fail(f.error());
      if (op == "rss")
        parsed = ReceiveSideScaling{*a, *f};
      else
        parsed = EnergyEfficientEthernet{*a, *f};
    } else if (op == "ecn") {
      auto f = flag(op);
      if (!f) return fail(f.error());
      parsed = Ecn{*f};
    } else if (op == "dns" || op == "dns-reset") {
      auto a = adapter(op);
      if (!a) return fail(a.error());
      DnsServers d{*a, {}};
      if (op == "dns") {
        auto list = next(op);
        if (!list) return fail(list.error());
        d.servers = split(*list, ',');
        if (list->empty()) return fail("dns needs at least one server");
      }
      parsed = d;
    } else if (op == "mtu") {
      auto a = adapter(op);
      if (!a) return fail(a.error());
      auto v = next(op);
      if (!v) return fail(v.error());
      if (v->empty() || v->size() > 5 ||
          !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("mtu takes a number, not '" + *v + "'");
      parsed = AdapterMtu{*a, static_cast<uint32_t>(std::stoul(*v))};
    } else if (op == "flush-dns") {
      parsed = FlushDns{};
    } else if (op == "winsock-reset") {
      parsed = ResetWinsock{};
    } else if (op == "ip-reset") {
      parsed = ResetIpStack{};
    } else if (op == "metered") {
      auto id = next(op);
      if (!id) return fail(id.error());
      auto f = flag(op);
      if (!f) return fail(f.error());
      parsed = ConnectionCost{false, "", *id, *f};
    }
    if (!parsed) return fail(parsed.error());
    if (auto st = validate_op(*parsed); !st) return fail(st.error());
    ops.push_back(std::move(*parsed));
  }
  return ops;
}

std::string linux_congestion_name(std::string_view provider) {
  if (provider == "newreno") return "reno";
  if (provider == "default") return "cubic";
  return std::string(provider);
}

std::string provider_from_linux_congestion(std::string_view linux_name) {
  if (linux_name == "reno") return "newreno";
  return std::string(linux_name);
}

Status execute_linux_ops(std::span<const NetOp> ops, const OpExecution& exec) {
  LinuxExecutor executor(exec);
  size_t failed = 0;
  for (size_t i = 0; i < ops.size(); i++) {
    OpOutcome outcome = executor.apply(ops[i]);
    if (exec.report) exec.report(i, outcome);
    if (outcome.state != OpState::Failed) continue;
    failed++;
    std::string line = describe(ops[i]) + ": " + outcome.reason;
    if (!exec.keep_going) return fail(line);
    executor.log(line);
  }
  if (failed > 0 && failed == ops.size()) return fail(fmt::format("none of the {} changes could be made", failed));
  return {};
}

std::string op_outcome_line(std::size_t index, const OpOutcome& outcome) {
  const char* state = outcome.state == OpState::Done      ? "done"
                      : outcome.state == OpState::Skipped ? "skipped"
                                                          : "failed";
  if (outcome.state == OpState::Done) return fmt::format("op {} {}", index, state);
  // One line per op: a tool's multi-line message is folded.
  std::string reason = outcome.reason;
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return fmt::format("op {} {} {}", index, state, reason);
}

std::vector<OpOutcome> parse_op_outcomes(std::string_view report, std::size_t count) {
  std::vector<std::optional<OpOutcome>> seen(count);
  for (const auto& raw : split(report, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("op ")) continue;
    line.remove_prefix(3);
    size_t digits = 0;
    while (digits < line.size() && digits < 6 && line[digits] >= '0' && line[digits] <= '9') digits++;
    if (digits == 0 || digits >= line.size() || line[digits] != ' ') continue;
    size_t index = std::stoul(std::string(line.substr(0, digits)));
    if (index >= count) continue;
    std::string_view rest = line.substr(digits + 1);
    std::string_view word = rest.substr(0, rest.find(' '));
    std::string reason = word.size() < rest.size() ? std::string(rest.substr(word.size() + 1)) : std::string();
    if (word == "done")
      seen[index] = OpOutcome{};
    else if (word == "skipped")
      seen[index] = OpOutcome{OpState::Skipped, reason};
    else if (word == "failed")
      seen[index] = OpOutcome{OpState::Failed, reason};
  }
  std::vector<OpOutcome> out;
  out.reserve(count);
  for (auto& s : seen) out.push_back(s ? *s : OpOutcome{OpState::Failed, "the helper did not report this change"});
  return out;
}

}  // namespace brolt
