// Turning server, URL and browser names into file names that are safe on
// every system we save to.
#pragma once

#include "common/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brolt {

std::string sanitize_file_name(std::string_view name);
std::string percent_decode(std::string_view text);
std::optional<std::string> filename_from_content_disposition(std::string_view value);
std::string derive_download_file_name(const std::optional<std::string>& content_disposition, std::string_view url);

}  // namespace brolt
