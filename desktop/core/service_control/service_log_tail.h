// The last lines of the service's log for the pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace brolt {

// The last `max_lines` (500 when none) valid UTF-8 lines, joined with LF.
// A missing file gives "". Reads backwards from the end, only as far as needed.
Result<std::string> read_service_log_tail(const std::filesystem::path& log, std::optional<uint64_t> max_lines);

}  // namespace brolt
