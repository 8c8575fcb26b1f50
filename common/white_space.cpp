/*
 * Trims and splits UTF-8 text by decoding it forwards, one code point at a time. Bytes that do not
 * decode count as ordinary text, so they are kept unchanged.
 */
#include "common/white_space.h"

#include <cstdint>

namespace brolt {
namespace {

bool white(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the code point at `i` and its length; a byte that does not start
// a whole sequence counts as one unit that is not white space.
uint32_t decode(std::string_view s, size_t i, size_t& len) {
  // The lead byte gives the number of continuation bytes n and, through 0x3F >> n, its own payload
  // bits. E2 80 83 has n = 2 and yields 2, 0x80, then 0x2003, a white space of length 3.
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  if (n == 0 || i + n >= s.size()) return 0xFFFFFFFF;
  uint32_t cp = c & (0x3F >> n);
  for (size_t k = 1; k <= n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = n + 1;
  return cp;
}

}  // namespace

std::string trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    uint32_t cp = decode(s, begin, len);
    if (!white(cp)) break;
    begin += len;
  }
  // end moves just past each code point that is not white, so inner white space stays and text of
  // nothing but white space gives an empty string.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    size_t len;
    uint32_t cp = decode(s, i, len);
    i += len;
    if (!white(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string> split_at_white_space_and(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  std::string piece;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    uint32_t cp = decode(s, i, len);
    // The cp < 0x80 test keeps the cast to char from matching a larger code point to a separator.
    if (white(cp) || (cp < 0x80 && separators.find(static_cast<char>(cp)) != std::string_view::npos)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(s.substr(i, len));
    }
    i += len;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace brolt
