// Byte counts as the programs show them: quotas, usage and sizes in
// gibibytes (the "GB" of every message is 2^30 bytes).
#pragma once

#include <cstdint>

namespace brolt {

inline constexpr std::uint64_t kGiB = 1ull << 30;

constexpr double in_gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

// a + b, stopping at the largest value instead of wrapping.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

}  // namespace brolt
