// Where the shield add-on lives and answers, and what its probe reaches: each
// a setting with a default, overridable by environment for tests.
#pragma once

#include <string>
#include <vector>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

// The add-on's loopback API: $BROLT_SHIELD_API_URL, else http://127.0.0.1:52142.
std::string shield_api_base();

// Hosts of the four probe targets, in target order: $BROLT_SHIELD_PROBE_HOSTS
// (four, separated by commas or blanks), else the services' public hosts.
std::vector<std::string> shield_probe_hosts();

// Extra trust anchors for the probes in a PEM file ($BROLT_SHIELD_PROBE_CA_FILE);
// empty means the system's.
std::string shield_probe_ca_file();

// The folder the add-on's files come in with the installed program:
// $BROLT_SHIELD_SOURCE_DIR, else <install dir>/addons/shield.
fs::path shield_source_dir();

// The per-user add-on folder, <user data>/brolt/addons/shield, or the text
// that says why the user's data folder is unknown: "environment variable not
// found", "environment variable was not valid unicode: " and the value.
Result<fs::path> shield_addon_folder();

}  // namespace brolt
