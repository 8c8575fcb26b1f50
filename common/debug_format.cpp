/*
 * Renders strings and optional values as escaped, quoted text, and ends the process with an error
 * line when a caller cannot go on.
 */
#include "common/debug_format.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace brolt {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out += "\"";
  return out;
}

std::string fmt_opt(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

void fatal(std::string_view message, std::string_view error) {
  // Buffered output goes out first, since the error line bypasses stdio.
  std::fflush(stdout);
  std::string line = fmt::format("{}: {}\n", message, error);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(101);
}

}  // namespace brolt
