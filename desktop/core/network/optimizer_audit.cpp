/*
 * Gathers the network state from a NetworkTools backend into one OptimizerAudit and judges it
 * against fixed targets. The raw readings are stored first, then the verdict flags are derived
 * from them, and the count of available changes is taken last from those flags. The preset code
 * builds the same audit just before its first change and copies the raw readings into the restore
 * point.
 */
#include "desktop/core/network/optimizer_audit.h"

#include <cmath>

#include "desktop/core/network/optimizer_probes.h"
#include "desktop/core/network/optimizer_snapshot.h"

namespace brolt {

OptimizerAudit build_optimizer_audit(NetworkTools& tools) {
  OptimizerAudit a;
  // Read first because the EEE and MTU probes below are asked about this adapter by name.
  a.adapter_name = tools.active_adapter().friendly_name;
  DnsServerInfo dns = tools.system_dns();
  AdapterLink link = tools.adapter_link();
  auto profile = tools.connection_profile();
  // Without a connection profile the connection counts as not metered.
  a.metered_connection = profile && profile->is_metered;
  a.tcp_autotuning_level = tools.tcp_autotuning_level();
  a.delivery_optimization_p2p = tools.delivery_optimization_p2p();
  a.eee_enabled = tools.eee_enabled(a.adapter_name);
  a.dns_provider = dns_provider_name(dns.current_dns, dns.is_dhcp);
  a.active_preset = read_active_optimizer_preset();
  a.congestion_provider = tools.congestion_provider();
  a.rss_enabled = tools.rss_enabled();
  a.ecn_enabled = tools.ecn_enabled();
  a.current_mtu = tools.current_mtu(a.adapter_name);
  a.optimal_mtu = tools.optimal_mtu();
  if (auto snapshot = load_optimizer_snapshot()) {
    a.has_restore_snapshot = true;
    a.last_snapshot_time = snapshot->timestamp;
  }

  a.adapter_type = link.medium;
  // An infinite or NaN speed is dropped, so it reads as unknown and cannot set the bottleneck flag
  // below.
  if (link.link_speed_mbps && std::isfinite(*link.link_speed_mbps)) a.link_speed_mbps = link.link_speed_mbps;
  // Exactly 100 Mbps on ethernet counts as a bottleneck and 1000 does not; an unknown speed or
  // another medium leaves the flag false.
  a.is_link_bottlenecked = a.adapter_type == "ethernet" && a.link_speed_mbps && *a.link_speed_mbps <= 100.0;
  a.current_dns = dns.current_dns;
  a.is_dhcp_dns = dns.is_dhcp;
  a.is_autotuning_optimal = a.tcp_autotuning_level == "normal";
  a.is_congestion_optimal = a.congestion_provider == "bbr" || a.congestion_provider == "cubic";
  a.is_mtu_optimal = a.current_mtu == a.optimal_mtu;
  // Has to stay last: it reads the is_*_optimal flags set just above.
  a.optimizations_available_count = count_available_optimizations(a);
  return a;
}

// An unknown EEE state is not counted, and neither are the metered flag or a slow link. With
// optimal autotuning, congestion control and MTU, RSS on, EEE unknown, automatic DNS, ECN off and
// P2P on, the sum is 3.
std::uint64_t count_available_optimizations(const OptimizerAudit& a) {
  const bool conditions[] = {
      !a.is_autotuning_optimal, !a.is_congestion_optimal,    a.is_dhcp_dns,     !a.rss_enabled, !a.ecn_enabled,
      a.eee_enabled == true,    a.delivery_optimization_p2p, !a.is_mtu_optimal,
  };
  std::uint64_t n = 0;
  for (bool c : conditions) n += c ? 1 : 0;
  return n;
}

JsonText to_json(const OptimizerAudit& a) {
  JsonWriter w;
  w.begin_object()
      .field("adapter_name", a.adapter_name)
      .field("adapter_type", a.adapter_type)
      .field("link_speed_mbps", a.link_speed_mbps)
      .field("is_link_bottlenecked", a.is_link_bottlenecked)
      .field("current_dns", a.current_dns)
      .field("is_dhcp_dns", a.is_dhcp_dns)
      .field("dns_provider", a.dns_provider)
      .field("metered_connection", a.metered_connection)
      .field("delivery_optimization_p2p", a.delivery_optimization_p2p)
      .field("tcp_autotuning_level", a.tcp_autotuning_level)
      .field("is_autotuning_optimal", a.is_autotuning_optimal)
      .field("eee_enabled", a.eee_enabled)
      .field("active_preset", a.active_preset)
      .field("has_restore_snapshot", a.has_restore_snapshot)
      .field("last_snapshot_time", a.last_snapshot_time)
      .field("congestion_provider", a.congestion_provider)
      .field("is_congestion_optimal", a.is_congestion_optimal)
      .field("rss_enabled", a.rss_enabled)
      .field("ecn_enabled", a.ecn_enabled)
      .field("current_mtu", a.current_mtu)
      .field("optimal_mtu", a.optimal_mtu)
      .field("is_mtu_optimal", a.is_mtu_optimal)
      .field("optimizations_available_count", a.optimizations_available_count)
      .end_object();
  return w.take();
}

}  // namespace brolt
