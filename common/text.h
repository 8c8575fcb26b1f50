// Text helpers shared by both programs: UTF-8 decoding, validation, encoding
// and lossy conversion, Unicode White_Space, case and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brolt {

// One step of UTF-8 decoding: the code point at a position and how many bytes
// it took. An ill-formed sequence gives U+FFFD over its maximal subpart (the
// longest prefix that could still have begun a well-formed sequence, at least
// one byte), the replacement that browsers and Python make.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(std::string_view text);

// Code points of `text`, each ill-formed maximal subpart as one U+FFFD.
std::vector<char32_t> utf8_code_points(std::string_view text);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);
std::string utf8_encode(const std::vector<char32_t>& code_points);

// `bytes` read as UTF-8 with each ill-formed maximal subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// `text` without leading and trailing White_Space code points.
std::string trim_white_space(std::string_view text);
// True when `text` holds nothing but White_Space.
bool is_blank(std::string_view text);
// Pieces of `text` between White_Space and the given ASCII separators, empty
// pieces dropped.
std::vector<std::string> split_at_white_space_and(std::string_view text, std::string_view separators);
// The pieces of `text` between each `separator`, empty ones kept: "a,,b" gives
// three, "" one.
std::vector<std::string> split_string(std::string_view text, char separator);
// The lines of a tool's output, split at \n with a trailing \r dropped; ""
// gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text);
// Decimal digits, with an optional leading '+', that fit 32 bits; else none.
std::optional<std::uint32_t> parse_u32(std::string_view word);
// `items` with `separator` between each two.
std::string join_strings(const std::vector<std::string>& items, std::string_view separator);

// ASCII-only case mapping: other bytes are kept as they are.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

// `text` without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string_view trim_ascii(std::string_view text);

// Full Unicode lower case: every letter, not just A-Z; "İ" becomes "i" plus a
// combining dot, as the Unicode full mapping says. Bytes that are not UTF-8
// are kept as they are.
std::string lower_unicode(std::string_view text);

}  // namespace brolt
