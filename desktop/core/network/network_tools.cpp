/*
 * Reads network settings and changes them behind the NetworkTools interface, with one
 * implementation for Windows and one for Linux. Changes travel as a list of NetOp values, rendered
 * as PowerShell statements on one side and as arguments of the privileged helper on the other.
 * Both sides read DNS servers from the same registry layout: on Linux record_dns_set writes there
 * what took effect, and system_dns later compares that note with the servers in use. A tool that
 * cannot be run gives the readers a default or an empty value, while the changing methods return
 * an error.
 */
#include "desktop/core/network/network_tools.h"

#include <chrono>

#include "common/files.h"
#include "common/text.h"
#include "desktop/core/network/optimizer_probes.h"
#include "desktop/core/runners/command_runners.h"
#include "platform/network_readings.h"

namespace brolt {
namespace {

// Cuts at line feeds and drops one carriage return before each. Empty lines inside the text are
// kept, but a final line feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> output_lines(const std::string& bytes) {
  std::vector<std::string> out;
  std::string text = utf8_lossy(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Splits at every comma and every space, trims each piece, drops empty ones.
std::vector<std::string> split_servers(const std::string& value) {
  std::vector<std::string> out;
  std::string piece;
  // Runs at each separator and once more after the loop, as the last piece has no separator behind
  // it. In "A, B" the comma stores A, the space finds an empty piece and stores nothing, and the
  // last call stores B.
  auto flush = [&] {
    std::string t = trim_white_space(piece);
    if (!t.empty()) out.push_back(t);
    piece.clear();
  };
  for (char c : value) {
    if (c == ',' || c == ' ')
      flush();
    else
      piece += c;
  }
  flush();
  return out;
}

// Joins the statements with "; " into one line that fits a single -Command argument. The DNS
// change stands before the flush, so the cache is emptied after the new servers are set.
std::string dns_command_script(const std::string& alias, const std::vector<std::string>& servers) {
  std::vector<NetOp> ops{netop::DnsServers{alias, servers}, netop::FlushDns{}};
  std::string script;
  for (const auto& op : ops)
    for (const auto& st : powershell_statements(op)) script += (script.empty() ? "" : "; ") + st;
  return script;
}

class WindowsNetworkTools final : public NetworkTools {
 public:
  explicit WindowsNetworkTools(WindowsToolsEnv env) : env_(std::move(env)) {}

  ActiveAdapter active_adapter() override { return env_.adapter ? env_.adapter() : ActiveAdapter{}; }
  std::optional<ConnectionProfileInfo> connection_profile() override {
    return query_connection_profile_windows(env_.runner);
  }
  AdapterLink adapter_link() override { return env_.link ? env_.link() : AdapterLink{}; }

  // The registry is asked first, and PowerShell only when it gave no servers. The PowerShell
  // answer covers IPv4 alone and does not touch is_dhcp, and a failed query just leaves the list
  // empty.
  DnsServerInfo system_dns() override {
    ActiveAdapter adapter = active_adapter();
    DnsServerInfo info;
    info.adapter_name = adapter.friendly_name.value_or("Ethernet");
    read_tcpip_name_servers(env_.registry, adapter.adapter_guid, info);
    if (info.current_dns.empty()) {
      // The adapter name stands between single quotes in the command, so it has to pass through
      // powershell_quote: a bare apostrophe in it would end the literal early.
      auto out = run_hidden(env_.runner, "powershell",
                            {"-NoProfile", "-NonInteractive", "-Command",
                             "(Get-DnsClientServerAddress -InterfaceAlias '" + powershell_quote(info.adapter_name) +
                                 "' -AddressFamily IPv4).ServerAddresses"});
      if (out && out->exit_code == 0)
        for (const auto& line : output_lines(out->out))
          if (auto t = trim_white_space(line); !t.empty()) info.current_dns.push_back(t);
    }
    return info;
  }

  std::uint32_t current_mtu(const std::optional<std::string>& alias) override {
    if (!alias) return kDefaultMtu;
    auto out = run_hidden(env_.runner, "netsh", {"int", "ipv4", "show", "subinterfaces"});
    if (!out) return kDefaultMtu;
    return parse_subinterface_mtu(utf8_lossy(out->out), *alias);
  }

  // The payload sizes leave room for 28 bytes of IPv4 and ICMP headers: 1472 + 28 = 1500 and 1464
  // + 28 = 1492. Only when the first ping needs fragmenting and the second gets a reply is the
  // PPPoE value chosen; a ping that cannot run, or a first one that merely gets no answer, leaves
  // the default.
  std::uint32_t optimal_mtu() override {
    auto first = ping("1472");
    if (!first || !ping_needs_fragmenting(*first)) return kDefaultMtu;
    auto second = ping("1464");
    return second && ping_got_reply(*second) ? kPppoeMtu : kDefaultMtu;
  }

  // This reader and the RSS and ECN ones each run netsh anew for the same "global" table, while
  // the congestion provider comes from "supplemental". The fallback values apply when netsh cannot
  // be run.
  std::string tcp_autotuning_level() override {
    auto out = netsh_tcp("global");
    return out ? parse_autotuning_level(*out) : "normal";
  }
  std::string congestion_provider() override {
    auto out = netsh_tcp("supplemental");
    return out ? parse_congestion_provider(*out) : "default";
  }
  bool rss_enabled() override {
    auto out = netsh_tcp("global");
    return out ? parse_rss_enabled(*out) : true;
  }
  bool ecn_enabled() override {
    auto out = netsh_tcp("global");
    return out ? parse_ecn_enabled(*out) : false;
  }

  // No value means the state is unknown, which is not the same as off. SilentlyContinue keeps a
  // missing adapter or property from printing an error, so the parser then gets empty text.
  std::optional<bool> eee_enabled(const std::optional<std::string>& alias) override {
    if (!alias) return std::nullopt;
    auto out = run_hidden(env_.runner, "powershell",
                          {"-NoProfile", "-NonInteractive", "-Command",
                           "(Get-NetAdapterAdvancedProperty -Name '" + powershell_quote(*alias) +
                               "' -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -match "
                               "'Energy-Efficient|Green Ethernet' } | Select-Object -First 1).DisplayValue"});
    if (!out) return std::nullopt;
    return parse_eee_display_value(utf8_lossy(out->out));
  }

  bool delivery_optimization_p2p() override { return read_delivery_optimization_p2p(env_.registry); }

  // PowerShell and the consent prompt come with the system.
  Status changes_possible() override { return {}; }

  // The whole list goes into one script, so the elevated run happens once for all ops. Results are
  // not read back op by op: a successful run gives one default outcome per op, in a list as long
  // as ops.
  Result<std::vector<OpOutcome>> apply_elevated(std::span<const NetOp> ops, bool keep_going) override {
    if (auto st = validate_ops(ops); !st) return fail(st.error());
    auto run = run_encoded_powershell(env_.runner, powershell_script(ops, keep_going), true, env_.elevated);
    if (!run) return fail(run.error());
    return std::vector<OpOutcome>(ops.size());
  }

  // Tries without elevation first, so no prompt appears when the process already has the rights.
  // Any failure of that run, a failed start or a nonzero exit code, leads to the elevated attempt,
  // and only the second error is returned.
  Status set_dns_servers(const std::string& alias, const std::vector<std::string>& servers) override {
    const std::string script = dns_command_script(alias, servers);
    auto plain = run_hidden(env_.runner, "powershell", {"-NoProfile", "-NonInteractive", "-Command", script});
    if (plain && plain->exit_code == 0) return {};
    // Encoded, so no quote of the script can end the argument list, and
    // passed through so that a failure of the elevated run is seen.
    auto elevated =
        run_hidden(env_.runner, "powershell",
                   {"-NoProfile", "-NonInteractive", "-Command", elevated_powershell_wrapper(script, "-NoProfile")});
    if (!elevated) return fail("Failed to request UAC elevation: " + elevated.error());
    if (elevated->exit_code != 0) return fail("DNS configuration failed: " + utf8_lossy(elevated->err));
    return {};
  }

 private:
  std::optional<std::string> netsh_tcp(const char* what) {
    auto out = run_hidden(env_.runner, "netsh", {"int", "tcp", "show", what});
    if (!out) return std::nullopt;
    return utf8_lossy(out->out);
  }
  // Sends one echo with the don't-fragment flag and waits up to 500 ms. The exit code is not
  // looked at, because "needs fragmenting" is found in the text of a ping that got no reply.
  std::optional<std::string> ping(const char* size) {
    auto out =
        run_hidden(env_.runner, "ping", {"-n", "1", "-w", "500", "-f", "-l", size, env_.resolvers.cloudflare_primary});
    if (!out) return std::nullopt;
    return utf8_lossy(out->out);
  }

  WindowsToolsEnv env_;
};

// The adapter, profile and link callbacks of the environment, where set, take the place of the
// platform's own readings.
class LinuxNetworkTools final : public NetworkTools {
 public:
  explicit LinuxNetworkTools(LinuxToolsEnv env) : env_(std::move(env)) {}

  ActiveAdapter active_adapter() override { return env_.adapter ? env_.adapter() : find_active_adapter(env_.net); }
  std::optional<ConnectionProfileInfo> connection_profile() override {
    return env_.profile ? env_.profile() : query_connection_profile(env_.runner, env_.net);
  }
  AdapterLink adapter_link() override { return env_.link ? env_.link() : query_adapter_link(env_.net); }

  // Sources are asked in order until one names servers: the NetworkManager connection, resolvectl,
  // then resolv_conf. The name "Ethernet" is for display only; the tools run only when a real
  // interface name was found and passed the check.
  DnsServerInfo system_dns() override {
    ActiveAdapter adapter = active_adapter();
    DnsServerInfo info;
    info.adapter_name = adapter.friendly_name.value_or("Ethernet");
    if (adapter.friendly_name && is_interface_name(*adapter.friendly_name)) {
      const std::string& dev = *adapter.friendly_name;
      // Servers configured on the NetworkManager connection are static ones.
      if (auto uuid = nm_connection(dev)) {
        auto out = tool("nmcli", {"-t", "-f", "ipv4.dns,ipv6.dns", "connection", "show", "uuid", *uuid});
        for (const auto& line : out) {
          size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          for (const auto& s : split_servers(line.substr(colon + 1)))
            if (s != "--") info.current_dns.push_back(s);
        }
        // Returning here skips the comparison with the registry note, which is needed only when
        // the origin of the servers is unclear.
        if (!info.current_dns.empty()) {
          info.is_dhcp = false;
          return info;
        }
      }
      for (const auto& line : tool("resolvectl", {"dns", dev})) {
        // In "Link 2 (eth0): A B" the marker is found at 12, so the servers start at 15. A line
        // that ends in "):" lacks the space and is passed over.
        size_t at = line.find("): ");
        if (at == std::string::npos) continue;
        for (const auto& s : split_servers(line.substr(at + 3))) info.current_dns.push_back(s);
      }
    }
    info = fallback_dns(info);
    // resolved does not say where a link's servers came from: they are the
    // static ones only while they are exactly those this program set.
    DnsServerInfo noted;
    // Read into a separate record, so that the note cannot overwrite the servers in use.
    read_tcpip_name_servers(env_.registry, adapter.adapter_guid, noted);
    // The order counts in this comparison: a note of A,B does not match servers B,A, and is_dhcp
    // then stays as it was.
    if (!noted.is_dhcp && !info.current_dns.empty() && noted.current_dns == info.current_dns) info.is_dhcp = false;
    return info;
  }

  std::uint32_t current_mtu(const std::optional<std::string>& alias) override {
    return linux_adapter_mtu(env_.paths, alias);
  }
  std::uint32_t optimal_mtu() override { return linux_probe_optimal_mtu(env_.mtu_probe_target); }
  std::string tcp_autotuning_level() override { return linux_autotuning_level(env_.paths); }
  std::string congestion_provider() override { return linux_congestion_provider(env_.paths); }
  bool rss_enabled() override { return linux_rss_enabled(env_.paths, active_adapter().friendly_name); }
  bool ecn_enabled() override { return linux_ecn_enabled(env_.paths); }

  std::optional<bool> eee_enabled(const std::optional<std::string>& alias) override {
    if (!alias || !is_interface_name(*alias)) return std::nullopt;
    auto out = env_.runner.run({"ethtool", {"--show-eee", *alias}, std::nullopt, std::chrono::seconds(10), {}});
    if (!out) return std::nullopt;
    return parse_ethtool_eee(utf8_lossy(out->out));
  }

  bool delivery_optimization_p2p() override { return read_delivery_optimization_p2p(env_.registry); }

  Status changes_possible() override { return network_helper_ready(env_.launch, true, env_.elevated); }

  // System ops go to the helper in one run, registry ops are applied here afterwards, and the
  // outcomes are merged back into the caller's order. For system A, registry R, system B the
  // helper sees A as 0 and B as 1, and next walks those two while R gets its own result. If the
  // helper run fails as a whole, the method returns before any registry op is applied.
  Result<std::vector<OpOutcome>> apply_elevated(std::span<const NetOp> ops, bool keep_going) override {
    if (auto st = validate_ops(ops); !st) return fail(st.error());
    std::vector<NetOp> system_ops;
    for (const auto& op : ops)
      if (!is_registry_op(op)) system_ops.push_back(op);
    std::vector<std::string> args = helper_arguments(system_ops);
    // What the helper would refuse is refused before the prompt.
    if (auto parsed = parse_helper_arguments(args); !parsed) return fail(parsed.error());
    std::vector<OpOutcome> system_outcomes;
    // With registry ops alone there are no arguments, so the helper is not started.
    if (!args.empty()) {
      // Added after the check above, so that the check reads op arguments alone.
      if (keep_going) args.insert(args.begin(), "--keep-going");
      auto run = run_network_helper(env_.runner, env_.launch, args, true, env_.elevated);
      if (!run) return fail(run.error());
      system_outcomes = parse_op_outcomes(*run, system_ops.size());
    }
    std::vector<OpOutcome> outcomes;
    size_t next = 0;
    for (const auto& op : ops) outcomes.push_back(is_registry_op(op) ? apply_registry_op(op) : system_outcomes[next++]);
    record_dns_set(ops, outcomes);
    return outcomes;
  }

  Status set_dns_servers(const std::string& alias, const std::vector<std::string>& servers) override {
    std::vector<NetOp> ops{netop::DnsServers{alias, servers}, netop::FlushDns{}};
    if (auto st = validate_ops(ops); !st) return fail(st.error());
    if (!is_interface_name(alias)) return fail("DNS configuration failed: not a network interface: " + alias);
    std::vector<std::string> args = helper_arguments(ops);
    // Plainly first (already root, or a helper allowed without a prompt), then
    // with consent; as root the plain run's own answer stands.
    ConsentingRunner consenting(env_.runner, env_.elevated);
    // Neither op belongs to the registry, so the helper's index 0 is the DNS change and 1 the
    // flush, and its report lines up with ops.
    auto out = run_hidden(consenting, env_.launch.helper.string(), args);
    if (!out)
      return fail((env_.elevated ? "DNS configuration failed: " : "Failed to request UAC elevation: ") + out.error());
    // A change that took effect is known even when a later one failed.
    record_dns_set(ops, parse_op_outcomes(utf8_lossy(out->out), ops.size()));
    // If the report says "op 0 done" and "op 1 failed" with a nonzero exit code, the servers are
    // noted and the caller still gets the error.
    if (out->exit_code != 0) return fail("DNS configuration failed: " + utf8_lossy(out->err));
    return {};
  }

 private:
  // A failed start and a nonzero exit code both give no lines, which lets system_dns move on to
  // its next source.
  std::vector<std::string> tool(const std::string& program, std::vector<std::string> args) {
    auto out = env_.runner.run({program, std::move(args), std::nullopt, std::chrono::seconds(10), {}});
    if (!out || out->exit_code != 0) return {};
    return output_lines(out->out);
  }

  std::optional<std::string> nm_connection(const std::string& dev) {
    for (const auto& line : tool("nmcli", {"-t", "-f", "GENERAL.CON-UUID", "device", "show", dev})) {
      if (!line.starts_with("GENERAL.CON-UUID:")) continue;
      // The prefix is 17 characters long. A UUID with its hyphens has 36, so an empty value or a
      // placeholder is turned away by its length.
      std::string uuid = trim_white_space(line.substr(17));
      if (uuid.size() == 36) return uuid;
    }
    return std::nullopt;
  }

  DnsServerInfo fallback_dns(DnsServerInfo info) {
    if (!info.current_dns.empty()) return info;
    auto text = read_file(env_.resolv_conf);
    if (!text) return info;
    for (const auto& line : output_lines(*text)) {
      std::string t = trim_white_space(line);
      if (!t.starts_with("nameserver")) continue;
      // The keyword takes 10 characters. Only the first piece after it is used, so text behind the
      // address is ignored.
      if (auto s = split_servers(t.substr(10)); !s.empty()) info.current_dns.push_back(s.front());
    }
    return info;
  }

  // The Delivery Optimization policy lives in the shared registry store.
  OpOutcome apply_registry_op(const NetOp& op) {
    // std::get throws for any other kind of op, so callers must test is_registry_op first.
    const auto& d = std::get<netop::DeliveryOptimization>(op);
    auto& reg = env_.registry;
    Status st = d.download_mode ? reg.set_value(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode",
                                                RegValue{*d.download_mode})
                                : reg.delete_value(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode");
    // A policy that was not there is removed all the same.
    if (!st && !d.download_mode && !reg.get_value(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode"))
      return {};
    if (!st) return {OpState::Failed, st.error()};
    return {};
  }

  // Servers that took effect are noted where Windows keeps static ones, so
  // that system_dns() can tell them from servers a DHCP lease gave. It is
  // only a note: the system's own answer decides what is in use.
  void record_dns_set(std::span<const NetOp> ops, const std::vector<OpOutcome>& outcomes) {
    for (size_t i = 0; i < ops.size() && i < outcomes.size(); i++) {
      if (outcomes[i].state != OpState::Done) continue;
      if (const auto* d = std::get_if<netop::DnsServers>(&ops[i])) {
        auto guid = adapter_guid(d->adapter);
        if (!guid) continue;
        const std::string key = std::string(kTcpipInterfacesKey) + "\\" + *guid;
        // An empty list removes the note, so that system_dns no longer finds static servers to
        // compare with.
        if (d->servers.empty()) {
          (void)env_.registry.delete_value(Hive::LocalMachine, key, "NameServer");
        } else {
          // Joined as "A,B", which split_servers takes apart again in the same order, as the
          // comparison in system_dns needs.
          std::string joined;
          for (const auto& s : d->servers) joined += (joined.empty() ? "" : ",") + s;
          (void)env_.registry.set_value(Hive::LocalMachine, key, "NameServer", RegValue{joined});
        }
      }
    }
  }

  std::optional<std::string> adapter_guid(const std::string& name) {
    // A match with the active adapter ends the search even when that adapter has no GUID; other
    // names are looked up among all adapters.
    if (ActiveAdapter a = active_adapter(); a.friendly_name == name) return a.adapter_guid;
    for (const auto& a : linux_adapters(env_.paths.sys_class_net, env_.proc_root))
      if (a.friendly_name == name) return a.adapter_guid;
    return std::nullopt;
  }

  LinuxToolsEnv env_;
};

}  // namespace

// A NameServer value that is not blank wins and marks the servers as static. Otherwise
// DhcpNameServer fills the list and is_dhcp keeps the value the caller passed in. Without a GUID,
// a key or a usable value, info is left unchanged.
void read_tcpip_name_servers(Registry& registry, const std::optional<std::string>& adapter_guid, DnsServerInfo& info) {
  if (!adapter_guid) return;
  const std::string key = std::string(kTcpipInterfacesKey) + "\\" + *adapter_guid;
  if (!registry.key_exists(Hive::LocalMachine, key)) return;
  auto name_server = registry.get_string(Hive::LocalMachine, key, "NameServer");
  if (name_server && !is_blank(*name_server)) {
    info.current_dns = split_servers(*name_server);
    info.is_dhcp = false;
    return;
  }
  auto dhcp = registry.get_string(Hive::LocalMachine, key, "DhcpNameServer");
  if (dhcp && !is_blank(*dhcp)) info.current_dns = split_servers(*dhcp);
}

std::unique_ptr<NetworkTools> make_windows_network_tools(WindowsToolsEnv env) {
  return std::make_unique<WindowsNetworkTools>(std::move(env));
}

std::unique_ptr<NetworkTools> make_linux_network_tools(LinuxToolsEnv env) {
  return std::make_unique<LinuxNetworkTools>(std::move(env));
}

std::unique_ptr<NetworkTools> make_system_network_tools(Registry& registry) {
  // The adapter, profile and link callbacks are not set here, so the class falls back on its
  // platform readings.
  LinuxToolsEnv env{.runner = system_process_runner(), .registry = registry, .net = system_net_info()};
  env.launch = HelperLaunch{default_helper_path()};
  // Looked up once at creation; later calls use this stored answer to decide about asking for
  // consent.
  env.elevated = is_process_elevated();
  return make_linux_network_tools(std::move(env));
}

}  // namespace brolt
