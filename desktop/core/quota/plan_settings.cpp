/*
 * Converts a plan's quota to bytes and finds the day of the month in a renewal date.
 * parse_renewal_day tries three readings in turn: a full RFC 3339 timestamp, then pieces with a
 * four-digit year at either end, then fixed patterns. The first that yields a day wins.
 */
#include "desktop/core/quota/plan_settings.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/byte_units.h"
#include "common/text.h"

namespace brolt {
namespace {

// Empty text is not a number, and digits outside ASCII are refused.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An unsigned decimal with an optional leading "+".
std::optional<uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Eighteen digits stay below the 64-bit limit of about 1.8e19, so the loop below cannot
  // overflow.
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; date_exists checks that first.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool date_exists(int64_t y, uint64_t m, uint64_t d) {
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, static_cast<unsigned>(m));
}

// Exactly `n` ASCII digits at `pos`.
std::optional<unsigned> fixed_digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

// YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)
std::optional<uint32_t> rfc3339_day(std::string_view s) {
  auto y = fixed_digits(s, 0, 4), mo = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
  // Twenty characters is the shortest form, 19 for date and time plus a "Z". The length is tested
  // before single characters are read.
  if (!y || !mo || !d || s.size() < 20 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  auto h = fixed_digits(s, 11, 2), mi = fixed_digits(s, 14, 2), se = fixed_digits(s, 17, 2);
  if (!h || !mi || !se || s[13] != ':' || s[16] != ':') return std::nullopt;
  // Second 60 is accepted because RFC 3339 allows leap seconds.
  if (*h > 23 || *mi > 59 || *se > 60 || !date_exists(*y, *mo, *d)) return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    // A dot needs at least one digit after it.
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = fixed_digits(s, pos + 1, 2), om = fixed_digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The day as written; the offset is checked but not applied, so no shift to UTC moves it.
  return d;
}

// One strftime-style pattern made of %Y, %m and %d joined by one separator.
enum class Field { Year, Month, Day };

std::optional<uint32_t> pattern_day(std::string_view s, char sep, const Field (&order)[3]) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part, which no separator follows, is stored too.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3) return std::nullopt;
  int64_t y = 0;
  uint64_t m = 0, d = 0;
  for (int k = 0; k < 3; k++) {
    std::string_view p = parts[static_cast<size_t>(k)];
    if (order[k] == Field::Year) {
      bool negative = !p.empty() && p.front() == '-';
      // A sign can survive here just when the separator is not itself a dash.
      if (!p.empty() && (p.front() == '+' || p.front() == '-')) p.remove_prefix(1);
      if (!all_digits(p) || p.size() > 6) return std::nullopt;
      y = static_cast<int64_t>(read_unsigned(p).value_or(0)) * (negative ? -1 : 1);
    } else {
      if (!all_digits(p) || p.size() > 2) return std::nullopt;
      (order[k] == Field::Month ? m : d) = read_unsigned(p).value_or(0);
    }
  }
  if (!date_exists(y, m, d)) return std::nullopt;
  return static_cast<uint32_t>(d);
}

}  // namespace

uint64_t gb_to_bytes(double gb) {
  double bytes = gb * static_cast<double>(kGiB);
  // NaN, zero and negative quotas become 0.
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // The limit is 2^64, which a double holds exactly; from there on the cast would be undefined, so
  // the result stays at the maximum.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

std::optional<uint32_t> parse_renewal_day(std::string_view raw) {
  std::string text = trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  if (auto d = rfc3339_day(text)) return d;

  auto pieces = split_at_white_space_and(text, "-./T");
  // Handles dates followed by other text: "2024-05-17 10:00" lacks a zone, fails the first reading
  // and gives 17 here. The month is not checked.
  if (pieces.size() >= 3) {
    auto is_year = [](const std::string& p) { return p.size() == 4 && all_digits(p); };
    std::optional<uint64_t> day;
    if (is_year(pieces[0]))
      day = read_unsigned(pieces[2]);
    else if (is_year(pieces[2]))
      day = read_unsigned(pieces[0]);
    // A day outside 1 to 31 is not an error yet; the patterns below still get their turn.
    if (day && *day >= 1 && *day <= 31) return static_cast<uint32_t>(*day);
  }

  using F = Field;
  // Order settles ambiguous dates: "5/3/24" has no four-digit year, so day first applies and gives
  // 5, while "24-03-05" is read year first and also gives 5.
  static constexpr struct {
    char sep;
    Field order[3];
  } kPatterns[] = {
      {'-', {F::Year, F::Month, F::Day}}, {'/', {F::Day, F::Month, F::Year}}, {'-', {F::Day, F::Month, F::Year}},
      {'/', {F::Year, F::Month, F::Day}}, {'.', {F::Day, F::Month, F::Year}}, {'.', {F::Year, F::Month, F::Day}},
  };
  for (const auto& p : kPatterns)
    if (auto d = pattern_day(text, p.sep, p.order)) return d;
  return std::nullopt;
}

}  // namespace brolt
