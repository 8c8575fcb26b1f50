// The network interface that carries the internet traffic, and what kind it
// is. Rows use the IANA interface type numbers, so the logic that reads them
// is the same on every system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brolt {

// IANA ifType values the service tells apart.
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePpp = 23;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypeWifi = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;
inline constexpr uint32_t kIfTypeWwanPp = 243;
inline constexpr uint32_t kIfTypeWwanPp2 = 244;

// Tunnel kinds (0: not a tunnel).
inline constexpr uint32_t kTunnelNone = 0;
inline constexpr uint32_t kTunnelOther = 1;
inline constexpr uint32_t kTunnelDirect = 2;
inline constexpr uint32_t kTunnel6to4 = 11;

struct IfRow {
  uint32_t index = 0;
  std::string alias;        // the interface's name (and its alias text when one is set)
  std::string description;  // the kind of link or the driver ("wireguard", "tun", "e1000e")
  uint32_t type = kIfTypeOther;
  uint32_t tunnel_type = kTunnelNone;
  uint64_t in_octets = 0;
  uint64_t out_octets = 0;
  // Link speeds in bit/s as the system reports them; 0 when unknown.
  uint64_t receive_link_speed_bps = 0;
  uint64_t transmit_link_speed_bps = 0;
};

class NetInfo {
 public:
  virtual ~NetInfo() = default;
  // The interface the system would send to this IPv4 address through
  // ("a.b.c.d"); none when there is no route. Sends nothing.
  virtual std::optional<uint32_t> route_interface(const std::string& ipv4) = 0;
  virtual std::optional<IfRow> interface_row(uint32_t index) = 0;
};

// The system's interfaces (netlink and /sys/class/net on Linux).
NetInfo& system_net_info();

}  // namespace brolt
