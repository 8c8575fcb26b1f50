// Turning server, URL and browser names into file names that are safe on
// every system we save to, and the UTF-8 helpers those rules need.
#pragma once

#include "common/utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brolt {

// Code points of UTF-8 text; each invalid sequence becomes U+FFFD.
std::vector<char32_t> utf8_code_points(std::string_view text);
// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_unicode_space(char32_t cp);
// Trims Unicode white space at both ends.
std::string trim_unicode(std::string_view text);

std::string sanitize_file_name(std::string_view name);
std::string percent_decode(std::string_view text);
std::optional<std::string> filename_from_content_disposition(std::string_view value);
std::string derive_download_file_name(const std::optional<std::string>& content_disposition, std::string_view url);

}  // namespace brolt
