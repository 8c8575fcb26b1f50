/*
 * Finds the date on which the installed Windows release loses support, keeping the answer in a
 * database table between lookups. When the stored answer is missing or too old, check_windows_eol
 * reads the local version from the registry, fetches the release list with curl, parses it, picks
 * the matching entry and stores its date. It then reads the table again whatever happened, so a
 * fresh answer and an old one leave by the same path. A failed lookup leaves the stored row as it
 * was.
 */
#include "service/eol_check.h"
#include "common/settings_table.h"

#include <charconv>
#include <regex>
#include <set>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "common/json_util.h"
#include "common/paths.h"
#include "common/service_log.h"
#include "common/text.h"
#include "platform/os_release.h"

namespace brolt {
namespace {

using json = nlohmann::json;

// Should curl itself hang past its own total time-out, it is killed this much later.
constexpr int kKillGraceSecs = 15;

// `updated_at` is in Unix seconds and tells when the value was last stored, not when a lookup was
// last tried.
struct Cache {
  std::string value;
  int64_t updated_at = 0;
};

// A failed query and a missing row look the same to the caller: no cache, which leads to a lookup.
std::optional<Cache> read_cache(Db& db) {
  auto st = db.prepare("SELECT value, updated_at FROM system_info WHERE key = 'windows_eol_date';");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return Cache{st->col_text(0), st->col_int64(1)};
}

Status store(Db& db, const char* key, const std::string& value, int64_t now) {
  // REPLACE works through the primary key on `key`: storing a key again overwrites its row and its
  // time instead of adding a second row.
  auto st = db.prepare("INSERT OR REPLACE INTO system_info (key, value, updated_at) VALUES (?1, ?2, ?3);");
  if (!st) return fail(st.error());
  st->bind_all(key, value, now);
  return st->run();
}

// "%Y-%m-%d" as the date library reads it (a year of up to four digits with
// an optional sign, a month and a day of one or two digits, nothing after),
// read here: its stream parser trips a false -Wmaybe-uninitialized in GCC's
// optimized builds.
std::optional<std::chrono::sys_days> parse_date(const std::string& text) {
  // Compiled once, on first use. The digit limits also keep std::stoi within range, so the
  // conversions below cannot throw. Text such as "true" does not match and gives no date.
  static const std::regex form(R"(([+-]?[0-9]{1,4})-([0-9]{1,2})-([0-9]{1,2}))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  const date::year_month_day ymd{date::year{std::stoi(m[1])}, date::month{static_cast<unsigned>(std::stoi(m[2]))},
                                 date::day{static_cast<unsigned>(std::stoi(m[3]))}};
  // The pattern checks the shape alone; this turns down days that do not exist, such as
  // 2025-02-30.
  if (!ymd.ok()) return std::nullopt;
  // Goes through the count of days since the epoch, which carries the date library's value over to
  // the std type.
  return std::chrono::sys_days{date::sys_days{ymd}.time_since_epoch()};
}

// Accepts an entry in either of two shapes. Types are checked before each value is taken out, so a
// wrong one becomes an error text instead of a JSON exception.
Result<WindowsCycle> cycle_from(const json& v) {
  WindowsCycle c;
  if (v.is_array()) {
    // The size check must come first, as the lines below index elements 0 to 2 directly.
    if (v.size() != 3) return fail("an entry array must hold cycle, eol and latest");
    if (!v[0].is_string()) return fail("`cycle` must be a string");
    if (!v[2].is_string() && !v[2].is_null()) return fail("`latest` must be a string or null");
    c.cycle = v[0].get<std::string>();
    c.eol = v[1];
    if (v[2].is_string()) c.latest = v[2].get<std::string>();
    return c;
  }
  if (!v.is_object()) return fail("an entry must be an object");
  auto cy = v.find("cycle");
  if (cy == v.end()) return fail("missing field `cycle`");
  if (!cy->is_string()) return fail("`cycle` must be a string");
  auto eol = v.find("eol");
  if (eol == v.end()) return fail("missing field `eol`");
  c.cycle = cy->get<std::string>();
  // Kept as raw JSON, because it may be a date string or a boolean; eol_value_text settles its
  // text later.
  c.eol = *eol;
  // A missing `latest` and a null one both leave it empty; any other type that is not a string
  // fails the entry.
  if (auto la = v.find("latest"); la != v.end()) {
    if (la->is_string())
      c.latest = la->get<std::string>();
    else if (!la->is_null())
      return fail("`latest` must be a string or null");
  }
  return c;
}

}  // namespace

std::string eol_list_url() { return setting_text(Setting::EolUrl); }

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto end = url.find_first_of("/?#");
  return std::string(url.substr(0, end));
}

int windows_major_version(std::string_view build) {
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(build.data(), build.data() + build.size(), n);
  // The whole text must be digits: "22631" gives 11 and "19045" gives 10, while "22631x",
  // "Unknown", an empty text or a number too big for 32 bits all fall back to 10.
  return ec == std::errc{} && p == build.data() + build.size() && n >= 22000 ? 11 : 10;
}

Result<LocalWindowsVersion> read_local_windows_version(Registry& registry) {
  const Hive hklm = Hive::LocalMachine;
  if (!registry.key_exists(hklm, kCurrentVersionKey))
    return fail(
        fmt::format("Failed to open CurrentVersion registry key: no such key on this system ({})", os_release_name()));
  // Starts from the struct's defaults, so a value absent under both of its names leaves "Unknown",
  // 0 or "Core" and is not an error; a missing key is the one failure here.
  LocalWindowsVersion v;
  if (auto s = registry.get_string(hklm, kCurrentVersionKey, "DisplayVersion"))
    v.display_version = *s;
  else if (auto r = registry.get_string(hklm, kCurrentVersionKey, "ReleaseId"))
    v.display_version = *r;
  if (auto s = registry.get_string(hklm, kCurrentVersionKey, "CurrentBuild"))
    v.build = *s;
  else if (auto r = registry.get_string(hklm, kCurrentVersionKey, "CurrentBuildNumber"))
    v.build = *r;
  if (auto u = registry.get_dword(hklm, kCurrentVersionKey, "UBR")) v.ubr = *u;
  if (auto e = registry.get_string(hklm, kCurrentVersionKey, "EditionID")) v.edition = *e;
  // Must follow the reading of the build, from which it is derived.
  v.major = windows_major_version(v.build);
  return v;
}

Result<std::vector<WindowsCycle>> parse_windows_cycles(std::string_view text) {
  // The library lets the last of two equal keys win; a repeated field of an
  // entry makes the answer invalid, so repeats are noted while parsing.
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  // `open_objects` is a stack with one set of seen keys for each object being parsed; its last
  // element belongs to the innermost one.
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key:
        // Depth 2 is a key of an object directly inside the outer array, so equal names nested
        // deeper in an entry are ignored.
        if (depth == 2 && !open_objects.empty()) {
          const auto& k = parsed.get_ref<const std::string&>();
          // insert reports false for a key already in the set. For {"cycle":"a","cycle":"b"} the
          // second one sets `repeated` to "cycle"; the first repeat found is the one reported.
          if ((k == "cycle" || k == "eol" || k == "latest") && !open_objects.back().insert(k).second &&
              repeated.empty())
            repeated = k;
        }
        break;
      default: break;
    }
    // True keeps each parsed value; the callback observes and filters nothing out.
    return true;
  };
  if (!json_depth_within(text)) return fail("nested too deep");
  json doc;
  try {
    // The last two arguments make syntax errors throw and comments in the text count as errors.
    doc = json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const json::exception& e) { return fail(e.what()); }
  if (!repeated.empty()) return fail(fmt::format("duplicate field `{}`", repeated));
  if (!doc.is_array()) return fail("expected an array of release cycles");
  std::vector<WindowsCycle> cycles;
  // One bad entry fails the whole list, and its zero-based index goes into the error.
  for (size_t i = 0; i < doc.size(); i++) {
    auto c = cycle_from(doc[i]);
    if (!c) return fail(fmt::format("entry {}: {}", i, c.error()));
    cycles.push_back(std::move(*c));
  }
  return cycles;
}

// Runs three passes from strict to loose, each over the whole list, so a later exact match beats
// an earlier loose one. Within a pass the first entry in list order wins.
std::optional<size_t> match_windows_cycle(const std::vector<WindowsCycle>& cycles, const LocalWindowsVersion& local) {
  std::string edition = lower_unicode(local.edition);
  std::string suffix =
      edition.find("enterprise") != std::string::npos || edition.find("education") != std::string::npos ? "-e" : "-w";
  std::string prefix = fmt::format("{}-{}", local.major, lower_unicode(local.display_version));
  // Major version 11, display version "23H2" and edition "Professional" give "11-23h2-w"; edition
  // "Enterprise" gives "11-23h2-e".
  std::string key = prefix + suffix;
  for (size_t i = 0; i < cycles.size(); i++)
    if (cycles[i].cycle == key) return i;
  for (size_t i = 0; i < cycles.size(); i++) {
    const WindowsCycle& c = cycles[i];
    // Finds the release by build when its name differs: a latest of "10.0.22631" ends with build
    // "22631". The suffix must still agree, since the editions can have different dates.
    if (c.latest && c.latest->ends_with(local.build) && c.cycle.ends_with(suffix)) return i;
  }
  // The last resort ignores the edition suffix, so the date may be that of the other edition
  // group.
  for (size_t i = 0; i < cycles.size(); i++)
    if (cycles[i].cycle.starts_with(prefix)) return i;
  return std::nullopt;
}

std::string eol_value_text(const json& eol) {
  if (eol.is_string()) return eol.get<std::string>();
  // check_windows_eol compares the stored text with "false" to mean that no end date is set, so
  // this spelling must stay in step with it.
  if (eol.is_boolean()) return eol.get<bool>() ? "true" : "false";
  return json_text(eol).text;
}

ProcessRequest eol_fetch_request(const std::string& url, const EolFetchLimits& limits) {
  ProcessRequest req;
  req.program = "curl";
  // -L follows redirects. There is no -f, so an HTTP error page also exits with 0 and goes to the
  // parser like any other answer.
  req.args = {"-s",
              "-L",
              "-H",
              "User-Agent: Brolt-Service/1.0",
              "--connect-timeout",
              std::to_string(limits.connect_timeout_secs),
              "--max-time",
              std::to_string(limits.max_time_secs),
              "--max-filesize",
              std::to_string(limits.max_answer_bytes),
              url};
  // With the default limits this is 30 + 15 = 45 seconds. Curl's own limit ends first, so a slow
  // server normally shows as an exit status and not as a killed process.
  req.timeout = std::chrono::seconds(limits.max_time_secs + kKillGraceSecs);
  return req;
}

std::optional<std::chrono::sys_days> check_windows_eol(Db& db, const EolCheckEnv& env) {
  (void)db.exec(
      "CREATE TABLE IF NOT EXISTS system_info (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT "
      "NULL);");
  const int64_t now = env.clock.unix_secs();
  auto cache = read_cache(db);
  const std::string host = url_host(env.url);

  // An answer exactly 604800 seconds old is still used. A failed lookup does not renew
  // `updated_at`, so the next call tries again.
  if (!cache || now - cache->updated_at > kEolLookupInterval) {
    append_service_log(fmt::format("Checking Windows EOL date from {} API...", host));
    auto local = read_local_windows_version(env.registry);
    if (!local) {
      append_service_log("Warning: Could not read local Windows version: " + local.error());
    } else {
      // The empty failure is a starting value; each branch below replaces it before it is read.
      Result<std::vector<WindowsCycle>> cycles = fail("");
      ProcessRequest req = eol_fetch_request(env.url, env.limits);
      auto out = env.runner.run(req);
      if (!out)
        cycles = fail("curl execution failed: " + out.error());
      else if (out->timed_out)
        cycles = fail(fmt::format("curl failed: no answer within {} s", req.timeout.count() / 1000));
      else if (out->exit_code != 0)
        cycles = fail(fmt::format("curl failed with status {}", out->exit_code));
      else if (auto parsed = parse_windows_cycles(out->out); !parsed)
        cycles = fail(fmt::format("JSON parsing failed from {}: {}", host, parsed.error()));
      else
        cycles = std::move(parsed);

      if (!cycles) {
        append_service_log(fmt::format("Warning: EOL API fetch failed: {}. Using cache fallback.", cycles.error()));
      } else if (auto hit = match_windows_cycle(*cycles, *local); !hit) {
        append_service_log(fmt::format("Could not match local Windows version ({}.{}) in API response.",
                                       local->display_version, local->build));
      } else {
        const WindowsCycle& c = (*cycles)[*hit];
        std::string eol = eol_value_text(c.eol);
        // The date goes in second, and only if the cycle was stored. Its row's time decides when
        // the next lookup is due, so a failure at either step leaves the old time and the lookup
        // is repeated.
        if (store(db, "windows_cycle", c.cycle, now)) (void)store(db, "windows_eol_date", eol, now);
        append_service_log(fmt::format("Updated EOL cache: cycle='{}', eol='{}' (build {}.{})", c.cycle, eol,
                                       local->build, local->ubr));
      }
    }
  }

  cache = read_cache(db);
  // "false" means the list gives no end date. Other text that is not a date, such as "true", also
  // ends as none through parse_date.
  if (!cache || cache->value == "false") return std::nullopt;
  return parse_date(cache->value);
}

}  // namespace brolt
