// What the Linux backend reads about one interface besides its netlink row:
// the IANA type from the ARP hardware type, link kind and sysfs device type,
// and the link speed from sysfs or, on Wi-Fi, from the associated station's
// bit rates over nl80211.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct nl_msg;

namespace brolt {

uint32_t iana_if_type(unsigned short arphrd, std::string_view kind, std::string_view devtype, bool wireless);

// The sysfs `speed` text (Mbit/s) in bit/s; none for -1, 0 or anything that
// is not a plain number.
std::optional<uint64_t> sysfs_speed_bps(std::string_view text);

struct StationRates {
  uint64_t receive_bps = 0;
  uint64_t transmit_bps = 0;
};

// The rates of one NL80211_CMD_NEW_STATION answer; none without station info.
std::optional<StationRates> station_rates_of(nl_msg* msg);

// The station this interface is associated with (the access point), asked
// over nl80211; none when it is not associated or nl80211 does not answer.
std::optional<StationRates> wifi_station_rates(uint32_t ifindex);

}  // namespace brolt
