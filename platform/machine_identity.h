// What identifies this computer: its stable machine id and its name.
#pragma once

#include <optional>
#include <string>

#include "common/paths.h"

namespace brolt {

// The machine's stable id as text (/etc/machine-id, else the D-Bus copy);
// none when neither can be read.
std::optional<std::string> read_machine_guid();
std::optional<std::string> read_machine_guid_from(const fs::path& primary, const fs::path& secondary);

// The computer's host name; none when the system will not tell.
std::optional<std::string> computer_name();

}  // namespace brolt
