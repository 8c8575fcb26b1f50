/*
 * Converts pause times between text and clock values, and keeps the pair of them in the registry.
 * The parser works on a string_view that small helpers shorten from the front, so each step sees
 * just what is left. Reading the pause back goes through the same parser, and a value it refuses
 * counts as no pause.
 */
#include "platform/update_pause.h"

#include <cctype>

#include <date/date.h>

namespace brolt {
namespace {

using namespace std::chrono;

// Reads exactly `n` digits.
std::optional<int> digits(std::string_view& s, size_t n) {
  // On failure `s` is left as it was; digits are cut off only once all `n` have been read.
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

// Consumes one character if it is in `any_of`, else changes nothing, so a caller can use it for
// optional parts too.
bool take(std::string_view& s, std::string_view any_of) {
  if (s.empty() || any_of.find(s.front()) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string format_pause_time(WallTime t) {
  // By the date library: libc's gmtime_r reads the machine's zone file first.
  // Whole seconds, truncated also before 1970.
  return date::format("%Y-%m-%dT%H:%M:%SZ", floor<seconds>(t));
}

std::optional<WallTime> parse_rfc3339(std::string_view s) {
  auto y = digits(s, 4);
  if (!y || !take(s, "-")) return std::nullopt;
  auto mo = digits(s, 2);
  if (!mo || !take(s, "-")) return std::nullopt;
  auto d = digits(s, 2);
  if (!d || !take(s, "Tt ")) return std::nullopt;
  auto h = digits(s, 2);
  if (!h || !take(s, ":")) return std::nullopt;
  auto mi = digits(s, 2);
  if (!mi || !take(s, ":")) return std::nullopt;
  auto sec = digits(s, 2);
  if (!sec) return std::nullopt;
  nanoseconds frac{0};
  if (take(s, ".")) {
    size_t n = 0;
    // Nanoseconds for the first decimal: ".25" adds 200,000,000 and then 50,000,000. After nine
    // digits the scale is 0, so further ones are consumed without effect.
    int64_t scale = 100'000'000;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) {
      frac += nanoseconds((s[n] - '0') * scale);
      scale /= 10;
      n++;
    }
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
  }
  seconds offset{0};
  if (take(s, "Zz")) {
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    const int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    auto oh = digits(s, 2);
    if (!oh || !take(s, ":")) return std::nullopt;
    auto om = digits(s, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "+02:00" gives 7200 seconds, which is subtracted below to reach UTC: 23:00 at that offset is
    // 21:00Z.
    offset = sign * (hours(*oh) + minutes(*om));
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                           date::day{static_cast<unsigned>(*d)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  auto t = date::sys_days{ymd} + hours(*h) + minutes(*mi) + seconds(*sec) - offset;
  return WallTime(duration_cast<system_clock::duration>(t.time_since_epoch() + frac));
}

// Stops at the first failure and does not undo earlier writes. The end goes last, and
// active_pause_end() reads only that value, so a failure before it leaves that answer unchanged.
Status write_update_pause(Registry& registry, const std::string& start, const std::string& end) {
  if (auto st = registry.create_key(Hive::LocalMachine, kUpdateSettingsKey); !st)
    return fail("Registry create_subkey failed: " + st.error());
  if (auto st = registry.set_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue, start); !st)
    return fail("Failed to write StartTime: " + st.error());
  if (auto st = registry.set_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue, end); !st)
    return fail("Failed to write EndTime: " + st.error());
  return {};
}

void clear_update_pause(Registry& registry) {
  (void)registry.delete_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue);
  (void)registry.delete_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue);
}

std::optional<std::string> active_pause_end(Registry& registry, WallTime now) {
  auto text = registry.get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue);
  if (!text) return std::nullopt;
  // Registry text may carry its terminating NULs; they are stripped before parsing and are absent
  // from the returned text.
  std::string value = *text;
  while (!value.empty() && value.back() == '\0') value.pop_back();
  if (value.empty()) return std::nullopt;
  auto end = parse_rfc3339(value);
  // An end equal to `now` is already over.
  if (!end || !(*end > now)) return std::nullopt;
  return value;
}

}  // namespace brolt
