// The quota plan's arithmetic and the reading of a provider's renewal date.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brolt {

// Gigabytes (of 2^30 bytes) to bytes: NaN and negatives give 0, values at or
// past 2^64 the largest value, anything else is truncated.
uint64_t gb_to_bytes(double gb);

// The day of month a renewal date names, 1 to 31, or none. Accepts RFC 3339
// date-times (the day as written in their own offset) and dates with the year
// first or third, separated by "-", ".", "/" or blanks.
std::optional<uint32_t> parse_renewal_day(std::string_view text);

}  // namespace brolt
