/*
 * Builds text for two parsers with different rules: the Windows argument splitter, where
 * backslashes count only before a double quote, and PowerShell, where a single quote is escaped by
 * doubling it. Nothing is run here; the functions only return strings.
 */
#include "platform/windows_command_line.h"

#include "common/base64.h"
#include "common/text.h"
#include "platform/process_runner.h"

namespace brolt {
namespace {

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::string utf16le(std::string_view utf8) {
  std::string out;
  auto put = [&out](char32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  for (char32_t cp : utf8_code_points(utf8)) {
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

}  // namespace

std::string windows_quote_arg(std::string_view arg, bool always_quote) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!always_quote && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // The closing quote must not be escaped by the argument's own backslashes.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // Doubled for the backslashes themselves, plus one for the quote: one backslash before a
      // quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // Even an empty first argument leaves two quotes in `out`, so the separator is not lost.
    if (!out.empty()) out += ' ';
    out += windows_quote_arg(a);
  }
  return out;
}

std::string powershell_quote(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] == '\'') {
      out += '\'';
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size()) {
      unsigned char third = static_cast<unsigned char>(text[i + 2]);
      // The first byte is already out; these two complete the character, and a quote is then
      // repeated whole.
      out += text.substr(i + 1, 2);
      if (third >= 0x98 && third <= 0x9B) out += text.substr(i, 3);
      i += 2;
    }
  }
  return out;
}

std::string powershell_encoded(std::string_view script) { return base64_encode(utf16le(script)); }

}  // namespace brolt
