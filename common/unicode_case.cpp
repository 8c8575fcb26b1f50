/*
 * Lower-cases UTF-8 text one code point at a time. decode checks the bytes at a position;
 * lower_unicode then maps ASCII by arithmetic, U+0130 by a fixed pair, and the rest through a
 * C.UTF-8 locale that is made once and shared by all calls.
 */
#include "common/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "common/utf8.h"

namespace brolt {
namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Decodes one code point at `i`; 0 length when the bytes are not UTF-8.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The lead and continuation tests let overlong forms through, so the value is checked against
  // the least its length may hold: C0 80 decodes to 0, below 0x80, and is refused.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      // Only one byte is copied, so decoding resumes at the very next byte and a good character
      // after a bad one is still mapped.
      out += s[i++];
      continue;
    }
    i += n;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      out += "i\xCC\x87";  // the one letter whose full lower case is two code points
    } else {
      append_utf8(out, loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
    }
  }
  return out;
}

}  // namespace brolt
