/*
 * Reduces the printed text of Windows network tools, one registry value and a list of DNS servers
 * to plain values, with a fixed default or no value when nothing usable is found. The netsh
 * parsers share one path: first_value walks the lines, line_matches picks those with a known label
 * and line_value cuts out the value, which each parser then compares or replaces with its own
 * default. The subinterface parser reads table columns instead, and the ping parsers only look for
 * phrases. No state is kept, so the functions can be called in any order.
 */
#include "desktop/core/network/optimizer_probes.h"

#include "common/text.h"
#include "platform/network_readings.h"

namespace brolt {
namespace {

// The line rule of the netsh probes: the value of a line lies between its
// first ':' and the next one (or the end), trimmed and lower-cased.
std::optional<std::string> line_value(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  // Without a second colon find gives npos and substr keeps the whole rest, so "State : Enabled"
  // gives "enabled".
  rest = rest.substr(0, rest.find(':'));
  return lower_unicode(trim_white_space(rest));
}

// The phrases must be passed in lower case, because only the line is lowered before the search.
bool line_matches(std::string_view line, std::initializer_list<std::string_view> phrases) {
  std::string lower = lower_unicode(line);
  for (auto p : phrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

// The first matching line that has a value (empty values count unless skipped).
std::optional<std::string> first_value(std::string_view text, std::initializer_list<std::string_view> phrases,
                                       bool skip_empty) {
  for (auto line : lines_of(text)) {
    if (!line_matches(line, phrases)) continue;
    auto v = line_value(line);
    if (!v || (skip_empty && v->empty())) continue;
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::string parse_autotuning_level(std::string_view out) {
  return first_value(out, {"auto-tuning level", "autotuninglevel"}, false).value_or("normal");
}

bool parse_rss_enabled(std::string_view out) {
  auto v = first_value(out, {"receive-side scaling state"}, false);
  // A missing line counts as on, but a line with any other value, even an empty one, counts as
  // off.
  return v ? *v == "enabled" : true;
}

bool parse_ecn_enabled(std::string_view out) {
  auto v = first_value(out, {"ecn capability"}, false);
  // The default is the opposite of the RSS one: without the line, ECN counts as off.
  return v ? *v == "enabled" : false;
}

std::string parse_congestion_provider(std::string_view out) {
  // Empty values are skipped here, so the search goes on to a later matching line and "default" is
  // left for when none names a provider.
  return first_value(out, {"congestion control provider"}, true).value_or("default");
}

std::uint32_t parse_subinterface_mtu(std::string_view out, std::string_view alias) {
  if (alias.empty()) return kDefaultMtu;
  for (auto line : lines_of(out)) {
    // This is only a quick filter; the comparison after the columns are read decides.
    if (line.find(alias) == std::string_view::npos) continue;
    // MTU, MediaSenseState, Bytes In, Bytes Out, then the interface's name;
    // the name must be the alias itself, so "Ethernet" is not "Ethernet 2".
    std::string_view rest = line;
    std::optional<std::uint32_t> mtu;
    bool numeric = true;
    for (int column = 0; column < 4 && numeric; column++) {
      size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) {
        numeric = false;
        break;
      }
      rest.remove_prefix(start);
      size_t end = rest.find_first_of(" \t");
      std::string_view word = rest.substr(0, end);
      auto value = parse_u32(word);
      if (!value) numeric = false;
      if (column == 0) mtu = value;
      // Each column read is cut from the front, so after the fourth `rest` holds just the name
      // with its inner spaces. For "1500 1 10 20 Ethernet 2" that is "Ethernet 2", which the alias
      // "Ethernet" does not match.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (!numeric || !mtu) continue;
    if (trim_white_space(rest) == alias) return *mtu;
  }
  return kDefaultMtu;
}

bool ping_needs_fragmenting(std::string_view out) {
  std::string lower = ascii_lower(out);
  return lower.find("fragment") != std::string::npos || lower.find("df set") != std::string::npos;
}

bool ping_got_reply(std::string_view out) {
  std::string lower = ascii_lower(out);
  return lower.find("reply from") != std::string::npos || lower.find("bytes=1464") != std::string::npos;
}

std::optional<bool> parse_eee_display_value(std::string_view out) {
  // The whole trimmed text must be the word itself; a longer answer that merely contains it gives
  // no value.
  std::string v = lower_unicode(trim_white_space(out));
  if (v == "disabled") return false;
  if (v == "enabled") return true;
  return std::nullopt;
}

bool read_delivery_optimization_p2p(Registry& registry) {
  auto v = registry.get_value(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode");
  if (!v) return true;
  const auto* mode = std::get_if<uint32_t>(&*v);
  // A value stored as another registry type is treated like a missing one.
  if (!mode) return true;
  return *mode == 2 || *mode == 3;
}

std::string dns_provider_name(const std::vector<std::string>& servers, bool is_dhcp, const ResolverAddresses& r) {
  if (is_dhcp) return "Automatic (Router / ISP DHCP)";
  if (servers.empty()) return "Automatic (DHCP)";
  for (const auto& s : servers) {
    if (s == r.cloudflare_primary || s == r.cloudflare_secondary) return "Cloudflare (" + r.cloudflare_primary + ")";
    if (s == r.google_primary || s == r.google_secondary) return "Google (" + r.google_primary + ")";
    if (s == r.quad9_primary || s == r.quad9_secondary) return "Quad9";
    if (s.size() >= 10 && (s.starts_with(r.adguard_prefix_1) || s.starts_with(r.adguard_prefix_2)))
      return "AdGuard DNS";
  }
  std::string joined;
  for (size_t i = 0; i < servers.size(); i++) joined += (i ? ", " : "") + servers[i];
  return "Custom (" + joined + ")";
}

}  // namespace brolt
