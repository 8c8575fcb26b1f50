/*
 * Works out the active network adapter and describes the connection on it. On Linux, sysfs and the
 * routing tables yield a list of adapters, the routed interface index picks one, and its name is
 * then handed to nmcli. The Windows query instead runs a PowerShell script that finds the profile
 * itself. Both paths end in a text parser that fills ConnectionProfileInfo, and a failed command
 * yields no profile.
 */
#include "desktop/core/network/connection_lookups.h"

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "desktop/core/runners/command_runners.h"
#include "platform/adapter_link.h"

namespace brolt {
namespace {

std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

// A missing or unreadable file leaves line empty, so callers see an empty string instead of an
// error.
std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return trim(line);
}

// Interfaces that have a gateway route in the IPv4 or IPv6 table.
std::vector<std::string> gateway_interfaces(const fs::path& proc_root) {
  std::vector<std::string> names;
  std::ifstream v4(proc_root / "net" / "route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags;
    // The route table prints addresses and flags in hex. A route counts only if its gateway is
    // non-zero and flag bit 0x2 is set, which leaves out directly connected networks.
    if (f >> iface >> dest >> gateway >> flags && gateway != "00000000" && (std::stoul(flags, nullptr, 16) & 0x2))
      names.push_back(iface);
  }
  std::ifstream v6(proc_root / "net" / "ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    // Lines here have ten columns and no header: index 4 is the next hop as 32 hex digits, 8 the
    // flags and 9 the interface name. A short line leaves the last field empty and is skipped.
    std::string fields[10];
    for (auto& x : fields) f >> x;
    if (!fields[9].empty() && fields[4] != std::string(32, '0') && (std::stoul(fields[8], nullptr, 16) & 0x2))
      names.push_back(fields[9]);
  }
  return names;
}

}  // namespace

const char* const kConnectionProfileScript =
    "[void][Windows.Networking.Connectivity.NetworkInformation,Windows.Networking.Connectivity,ContentType="
    "WindowsRuntime]; "
    "$p=[Windows.Networking.Connectivity.NetworkInformation]::GetInternetConnectionProfile(); if ($p) { "
    "[string]::Format('{0};;;{1};;;{2};;;{3}', $p.ProfileName, $p.GetConnectionCost().NetworkCostType, "
    "$p.NetworkAdapter.NetworkAdapterId, $p.IsWlanConnectionProfile) }";

// "Home;;;Fixed;;;ab-1;;;True" gives profile name "Home", cost "fixed", adapter id "{AB-1}", and
// both is_metered and is_wlan true. An empty name or id stays absent instead of becoming an empty
// string or "{}".
std::optional<ConnectionProfileInfo> parse_connection_profile(std::string_view output) {
  std::string text = trim(output);
  if (text.empty()) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(";;;", start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 3;
  }
  if (parts.size() < 4) return std::nullopt;
  ConnectionProfileInfo info;
  if (auto name = trim(parts[0]); !name.empty()) info.profile_name = name;
  info.cost_type = ascii_lower(trim(parts[1]));
  if (auto id = trim(parts[2]); !id.empty()) info.adapter_id = "{" + ascii_upper(id) + "}";
  info.is_wlan = ascii_lower(trim(parts[3])) == "true";
  info.is_metered = info.cost_type == "variable" || info.cost_type == "fixed";
  return info;
}

std::optional<ConnectionProfileInfo> parse_nmcli_device(std::string_view output) {
  std::string type, connection, uuid, metered;
  std::istringstream in{std::string(output)};
  std::string line;
  while (std::getline(in, line)) {
    // Only the first colon separates key from value, so a value may contain colons itself.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (key == "GENERAL.TYPE") type = value;
    if (key == "GENERAL.CONNECTION") connection = value;
    if (key == "GENERAL.CON-UUID") uuid = value;
    if (key == "GENERAL.METERED") metered = value;
  }
  // nmcli prints "--" for an unset value, so it counts the same as an empty one.
  if (connection.empty() || connection == "--") return std::nullopt;
  ConnectionProfileInfo info;
  info.profile_name = connection;
  if (!uuid.empty() && uuid != "--") info.adapter_id = "{" + ascii_upper(uuid) + "}";
  // A prefix test, because nmcli may add a note, as in "yes (guessed)".
  if (metered.starts_with("yes"))
    info.cost_type = "fixed";
  else if (metered.starts_with("no"))
    info.cost_type = "unrestricted";
  else
    info.cost_type = "unknown";
  info.is_metered = info.cost_type == "fixed";
  info.is_wlan = type == "wifi";
  return info;
}

std::optional<ConnectionProfileInfo> query_connection_profile_windows(ProcessRunner& runner) {
  auto out = run_hidden(runner, "powershell", {"-NoProfile", "-NonInteractive", "-Command", kConnectionProfileScript});
  if (!out || out->exit_code != 0) return std::nullopt;
  return parse_connection_profile(utf8_lossy(out->out));
}

// An adapter on best_index returns at once, wherever it stands in the list. The first usable one
// is only remembered, since a better match may follow. Without any usable adapter both fields of
// the result are absent.
ActiveAdapter choose_active_adapter(const std::vector<AdapterEntry>& adapters, std::optional<uint32_t> best_index) {
  std::optional<ActiveAdapter> fallback;
  for (const auto& a : adapters) {
    if (!a.up || !a.has_gateway) continue;
    if (!a.friendly_name && !a.adapter_guid) continue;
    ActiveAdapter chosen{a.friendly_name, a.adapter_guid};
    if (best_index && a.ipv4_index == *best_index) return chosen;
    if (!fallback) fallback = chosen;
  }
  return fallback.value_or(ActiveAdapter{});
}

std::vector<AdapterEntry> linux_adapters(const fs::path& sys_class_net, const fs::path& proc_root) {
  auto gateways = gateway_interfaces(proc_root);
  std::vector<AdapterEntry> out;
  std::error_code ec;
  // If the directory cannot be opened, the error code overload gives an empty range and so an
  // empty list, not an exception.
  for (const auto& e : fs::directory_iterator(sys_class_net, ec)) {
    std::string name = e.path().filename().string();
    AdapterEntry a;
    a.friendly_name = name;
    std::string state = read_line(e.path() / "operstate");
    // "0x1003"; unreadable flags count as down.
    unsigned long flags = 0;
    std::string flags_text = read_line(e.path() / "flags");
    if (flags_text.starts_with("0x")) flags_text.erase(0, 2);
    (void)std::from_chars(flags_text.data(), flags_text.data() + flags_text.size(), flags, 16);
    // Some drivers, loopback among them, report "unknown" instead of "up", so the interface's
    // IFF_UP flag decides in that case.
    a.up = state == "up" || (state == "unknown" && (flags & IFF_UP));
    a.has_gateway = std::find(gateways.begin(), gateways.end(), name) != gateways.end();
    const std::string index_text = read_line(e.path() / "ifindex");
    (void)std::from_chars(index_text.data(), index_text.data() + index_text.size(), a.ipv4_index);
    // No GUIDs here: a stable id in the same braced form, from the MAC (or the index).
    std::string mac = read_line(e.path() / "address");
    mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
    // An absent, all-zero or unusually long address is replaced by the interface index padded to
    // 12 digits: index 7 gives "000000000007". The id then keeps its shape and still differs
    // between interfaces with different indexes.
    if (mac.size() != 12 || mac == "000000000000")
      mac = std::string(12 - std::min<size_t>(12, std::to_string(a.ipv4_index).size()), '0') +
            std::to_string(a.ipv4_index);
    a.adapter_guid = "{00000000-0000-0000-0000-" + ascii_upper(mac) + "}";
    out.push_back(std::move(a));
  }
  // Directory order is unspecified. Sorting makes the fallback in choose_active_adapter the usable
  // adapter with the lowest index, the same on each call.
  std::sort(out.begin(), out.end(),
            [](const AdapterEntry& x, const AdapterEntry& y) { return x.ipv4_index < y.ipv4_index; });
  return out;
}

ActiveAdapter find_active_adapter(NetInfo& net) {
  return choose_active_adapter(linux_adapters(), net.route_interface(route_probe_address()));
}

std::optional<ConnectionProfileInfo> query_connection_profile(ProcessRunner& runner, NetInfo& net) {
  // nmcli needs an interface name, so an adapter without one ends the query before any process is
  // started.
  ActiveAdapter adapter = find_active_adapter(net);
  if (!adapter.friendly_name) return std::nullopt;
  auto out = run_hidden(runner, "nmcli",
                        {"-t", "-f", "GENERAL.TYPE,GENERAL.CONNECTION,GENERAL.CON-UUID,GENERAL.METERED", "device",
                         "show", *adapter.friendly_name});
  if (!out || out->exit_code != 0) return std::nullopt;
  return parse_nmcli_device(utf8_lossy(out->out));
}

}  // namespace brolt
