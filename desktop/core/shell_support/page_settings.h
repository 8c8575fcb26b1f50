// The settings the pages read at start (window.__BROLT_SETTINGS__): the
// hosted backend they call is the one the program calls, and the shield
// probe's hosts are the ones the program probes, from the same settings;
// the latency probes' targets when the environment names them
// (BROLT_REGION_PING_URL with "{region}", BROLT_DOH_RESOLVER_URL with
// "{resolver}", BROLT_DNS_PROBE_NAME).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace brolt {

nlohmann::ordered_json page_settings();

// A script for the page's document start that defines the settings,
// read-only.
std::string page_settings_script();

}  // namespace brolt
