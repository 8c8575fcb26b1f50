// The anonymous device identifier both programs tag reports with. Whichever
// program needs it first creates it; creation is serialised so two programs
// starting together still agree on one identifier.
#pragma once

#include <string>

#include "common/paths.h"

namespace brolt {

// "brolt_anon_" and the 32 lower-case hex digits of a random version-4 UUID.
std::string new_device_id();

// The identifier in device_id_path(), trimmed; a new one is created there when
// the file is missing, not text or blank. A file there that cannot be read (a
// link, a FIFO, other names the group may not read, an I/O error) is kept,
// and the program uses an identifier of its own meanwhile. Never fails: when
// the file cannot be written the new identifier is still returned.
std::string read_device_id();
std::string read_device_id(const fs::path& path);

}  // namespace brolt
