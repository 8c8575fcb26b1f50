/*
 * Turns command lines, single-quoted PowerShell literals and encoded scripts back into the plain
 * text they stand for. The three functions are independent and keep no state between calls. The
 * splitter accepts whatever it is given, while the two PowerShell readers return nothing for
 * malformed input.
 */
#include "tests/support/windows_text.h"

#include "common/base64.h"
#include "common/text.h"

namespace brolt::test {

std::vector<std::string> windows_split_arguments(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  // `have` marks an argument as begun even while `cur` is empty, so `""` yields an empty argument
  // and runs of blanks yield none.
  bool in_quotes = false, have = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
      i++;
    } else if (c == '\\') {
      size_t n = 0;
      while (i < s.size() && s[i] == '\\') n++, i++;
      if (i < s.size() && s[i] == '"') {
        // 2n backslashes and a quote: n backslashes, the quote delimits;
        // 2n+1: n backslashes and a literal quote.
        cur.append(n / 2, '\\');
        // An odd count consumes the quote here; after an even one it stays for the next pass,
        // which treats it as a delimiter.
        if (n % 2) cur += '"', i++;
      } else {
        cur.append(n, '\\');
      }
      have = true;
    } else if (c == '"') {
      // A doubled quote inside quotes adds one quote and leaves the quoted state on.
      if (in_quotes && i + 1 < s.size() && s[i + 1] == '"') {
        cur += '"';
        i += 2;
      } else {
        in_quotes = !in_quotes;
        i++;
      }
      have = true;
    } else {
      cur += c;
      have = true;
      i++;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

std::optional<std::string> powershell_literal_at(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '\'') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      out += '\'';
      ++i;
      continue;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> powershell_decoded(std::string_view encoded) {
  auto bytes = base64_decode(encoded);
  if (!bytes || bytes->size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < bytes->size(); i += 2) {
    char32_t unit = static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes->size()) {
      char32_t low = static_cast<unsigned char>((*bytes)[i + 2]) | (static_cast<unsigned char>((*bytes)[i + 3]) << 8);
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace brolt::test
