// Result types shared by both programs: a value or the plain message that
// reaches the log or the pages.
#pragma once

#include <expected>
#include <string>

namespace brolt {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace brolt
