// Byte counts as the programs show them: quotas, usage and sizes in
// gibibytes (the "GB" of every message is 2^30 bytes).
#pragma once

#include <cstdint>

namespace brolt {

inline constexpr std::uint64_t kGiB = 1ull << 30;

constexpr double in_gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

}  // namespace brolt
