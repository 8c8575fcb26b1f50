// Text forms the service's log lines and verbs share: optional values written
// as None / Some("text"), quoted strings with escapes, and the exit of a verb
// that cannot go on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brolt {

// "text" with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// None, or Some("text").
std::string fmt_opt(const std::optional<std::string>& value);

// Some(value) or None for values that print plainly (numbers, booleans).
template <class T>
std::string fmt_opt_plain(const std::optional<T>& value);

// Writes "message: error" and a line feed to standard error and exits with 101.
[[noreturn]] void fatal(std::string_view message, std::string_view error);

}  // namespace brolt

#include <fmt/format.h>

template <class T>
std::string brolt::fmt_opt_plain(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, bool>)
    return *value ? "Some(true)" : "Some(false)";
  else
    return fmt::format("Some({})", *value);
}
