/*
 * Reads the byte counters of the interface that routes to a probe address, and judges whether that
 * interface looks like a VPN. Each poll feeds the growth since the stored baseline to the idle
 * monitor, then moves the baseline.
 */
#include "service/net_inspection.h"

#include "common/paths.h"
#include "common/text.h"

namespace brolt {

std::optional<uint32_t> best_route_interface_index(NetInfo& net) { return net.route_interface(route_probe_address()); }

std::optional<InterfaceOctets> read_interface_octets(NetInfo& net) {
  auto index = best_route_interface_index(net);
  if (!index) return std::nullopt;
  auto row = net.interface_row(*index);
  // A route over the loopback interface (the probe address is this
  // machine's own) measures no internet traffic.
  if (!row || row->type == kIfTypeLoopback) return std::nullopt;
  return InterfaceOctets{*index, row->in_octets, row->out_octets};
}

uint64_t interface_delta(const InterfaceCounterBaseline& b, const InterfaceOctets& now) {
  // Counters of two interfaces cannot be compared, so a route change yields 0. A counter that fell
  // also adds 0: in from 500 to 800 and out from 900 to 100 give 300.
  if (!b.has_baseline || b.index != now.index) return 0;
  uint64_t in = now.in > b.in ? now.in - b.in : 0;
  uint64_t out = now.out > b.out ? now.out - b.out : 0;
  return in + out;
}

uint64_t poll_interface_counters(InterfaceCounterBaseline& baseline, bool trace_running, SharedIdleMonitor& idle,
                                 NetInfo& net) {
  auto now = read_interface_octets(net);
  if (!now) return 0;
  uint64_t fed = 0;
  if (!trace_running) {
    fed = interface_delta(baseline, *now);
    if (fed > 0) idle.with_lock([&](IdleMonitor& m) { record_interface_bytes(m, fed); });
  }
  // Moved even while a trace runs, so the bytes of that time are not fed in one lump when polling
  // takes over.
  baseline = {true, now->index, now->in, now->out};
  return fed;
}

void take_interface_baseline(InterfaceCounterBaseline& baseline, NetInfo& net) {
  if (auto now = read_interface_octets(net)) baseline = {true, now->index, now->in, now->out};
}

bool is_vpn_adapter(const IfRow& row) {
  if (row.tunnel_type != kTunnelNone) return true;
  if (row.type == kIfTypePpp || row.type == kIfTypeTunnel) return true;
  for (const std::string& text : {lower_unicode(row.alias), lower_unicode(row.description)})
    for (auto word : kVpnAdapterWords)
      if (text.find(word) != std::string::npos) return true;
  return false;
}

bool detect_vpn_adapter(NetInfo& net) {
  auto index = best_route_interface_index(net);
  // With no route or no readable row the answer is yes: an unknown adapter is treated as a VPN.
  if (!index) return true;
  auto row = net.interface_row(*index);
  if (!row) return true;
  return is_vpn_adapter(*row);
}

}  // namespace brolt
