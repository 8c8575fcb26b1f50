// The reachability probe: one HTTPS request to each of four game and
// voice-chat services, all at once, timed to the answer's headers; a failure
// is read as what a deep-packet-inspection middlebox would cause.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "desktop/core/network/network_records.h"

namespace brolt {

inline constexpr const char* kVerdictHandshakeDropped = "Middlebox dropped TLS handshake (DPI blocked)";
inline constexpr const char* kVerdictReset = "Middlebox injected TCP RST";

struct ShieldProbeTarget {
  std::string url;  // "https://" + host
  std::string service_name;
};

struct ShieldProbeOptions {
  std::chrono::milliseconds timeout{1500};  // the whole request, redirects included
  long max_redirects = 2;
  std::string ca_file;  // empty: the system's trust store
};

// The four targets for these hosts, labelled in the fixed order.
std::vector<ShieldProbeTarget> shield_probe_targets(const std::vector<std::string>& hosts);

// One GET; the body is never read.
ProbeResult probe_shield_target(const ShieldProbeTarget& target, const ShieldProbeOptions& options);

// Every target on its own thread, answered in target order; a probe whose
// thread could not run is left out.
std::vector<ProbeResult> probe_shield_targets(const std::vector<ShieldProbeTarget>& targets,
                                              const ShieldProbeOptions& options);

// The targets and trust store of the settings.
std::vector<ProbeResult> probe_configured_shield_targets();

}  // namespace brolt
