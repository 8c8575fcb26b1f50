// The VPN, proxy and hosting provider words that mark a public connection as
// not the household's own line. One list for the whole program.
#pragma once

#include <array>
#include <string_view>

namespace brolt {

inline constexpr std::array<std::string_view, 10> kVpnProviderWords = {
    "cloudflare", "mullvad",   "nordvpn", "expressvpn", "tunnelbear",
    "proton",     "surfshark", "hide.me", "ipvanish",   "cyberghost",
};

// True when any provider word occurs in `lowercase_text`.
inline bool mentions_vpn_provider(std::string_view lowercase_text) {
  for (auto word : kVpnProviderWords)
    if (lowercase_text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace brolt
