/*
 * Decodes UTF-8 one step at a time and builds the rest of the Unicode handling on that step:
 * validation, code point lists, lossy conversion, trimming, splitting and lower-casing. Loops over
 * text call decode_utf8 at a position and move on by the length it returns, which is at least 1
 * even for bad bytes, so they end on any input. The ASCII helpers, the splitters and parse_u32
 * work on bytes directly. The one shared state is the locale that lower_unicode uses.
 */
#include "common/text.h"

#include <locale.h>
#include <wctype.h>

namespace brolt {

// The byte at i is read without a check, so i must be below s.size().
Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  // The second byte's range depends on the lead: it rules out overlong forms,
  // surrogates and values past U+10FFFF at the earliest byte.
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads C0 and C1 could only begin overlong forms, so they match no branch and end as a one-byte
  // error, as do stray continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  // Each continuation byte adds six bits. For E2 82 AC, cp starts as 2, becomes 0x82 and then
  // 0x20AC, and the length is 3.
  for (std::size_t k = 1; k <= need; k++) {
    if (i + k >= s.size()) return {U'\uFFFD', k, false};
    auto cc = static_cast<unsigned char>(s[i + k]);
    // The byte that breaks the sequence is not counted in the length, so the caller decodes it
    // afresh. E2 82 41 gives a bad step of length 2, and the letter A survives as the next step.
    if (cc < lo || cc > hi) return {U'\uFFFD', k, false};
    cp = (cp << 6) | (cc & 0x3F);
    // Only the second byte has a range that depends on the lead, so later bytes go back to the
    // full 80 to BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = decode_utf8(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::vector<char32_t> utf8_code_points(std::string_view s) {
  std::vector<char32_t> out;
  // A step takes at least one byte, so the byte count is an upper bound and the vector never grows
  // while it is filled.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = decode_utf8(s, i);
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

// Picks the form by size alone and does not check for surrogates or values past U+10FFFF, so the
// caller must pass a code point that UTF-8 can hold.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_encode(const std::vector<char32_t>& code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = decode_utf8(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

namespace {

// White space only when the bytes decode to a White_Space code point; an
// ill-formed byte is kept as text.
bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
  Utf8Step step = decode_utf8(s, i);
  len = step.length;
  return step.valid && is_white_space(step.code_point);
}

}  // namespace

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && white_at(s, begin, len)) begin += len;
  // The scan runs forward because a code point can only be decoded from its lead byte. end moves
  // past each code point that is not white, so inner white space stays: for " a b ", begin is 1,
  // end goes to 2 and then 4, and the result is "a b". Text that is all white leaves end at begin
  // and gives "".
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size(); i += len) {
    if (!white_at(s, i, len)) end = i + len;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string> split_at_white_space_and(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    // white_at must come first, since it sets len for the rest of the test and for the loop's own
    // step. An ill-formed byte can also have length 1, and the check against 0x80 keeps it from
    // matching a separator.
    bool cut = white_at(s, i, len) ||
               (len == 1 && static_cast<unsigned char>(s[i]) < 0x80 && separators.find(s[i]) != std::string_view::npos);
    if (cut) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it is cleared before it collects the next
      // piece.
      piece.clear();
    } else {
      piece.append(s.substr(i, len));
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

namespace {

locale_t utf8_locale() {
  // Made once, on first use, and kept for the life of the process. It is null when the system
  // cannot supply the locale, and the caller has to allow for that.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step step = decode_utf8(s, i);
    if (!step.valid) {
      out.append(s.substr(i, step.length));
    } else if (step.code_point < 0x80) {
      out += ascii_lower(static_cast<char>(step.code_point));
    } else if (step.code_point == 0x130) {
      out += "i\xCC\x87";  // the one letter whose full lower case is two code points
    } else {
      // towlower_l maps one code point to one, which is why U+0130 is dealt with before it.
      // Without a locale, letters outside ASCII are kept unchanged.
      append_utf8(out,
                  loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(step.code_point), loc)) : step.code_point);
    }
    i += step.length;
  }
  return out;
}

std::vector<std::string> split_string(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    // After a separator at the very end, start equals text.size(). That is still a valid start for
    // substr, so "a," gives "a" and then "".
    start = at + 1;
  }
}

std::string join_strings(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The lines are views into text, so the caller must keep its storage alive while using them. Text
// that ends in a newline gives a last empty line: "a\n" gives "a" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  // Ten digits cannot overflow the 64-bit sum, so the range needs checking only once, at the end.
  // The limit counts leading zeros too, so an eleven-digit "00000000001" is refused, and a lone
  // "+" is empty by now and gives none.
  if (word.empty() || word.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967295 is the last value accepted; 4294967296 still has ten digits and is refused here.
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace brolt
