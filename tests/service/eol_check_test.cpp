/*
 * Exercises the search for the Windows end-of-life date: the version is read from the registry, a
 * JSON list of release cycles is fetched with curl, one cycle is matched, and its date is cached
 * in the system_info table for a week. The table tests cover matching and parsing by themselves.
 * The fixture tests run the whole check, with the real curl against a loopback server or with a
 * fake runner that records the command. They also hold the rule that a failed lookup falls back to
 * the cached date, however old.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include <sstream>

#include "common/service_log.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/memory_registry.h"
#include "service/eol_check.h"
#include "service/usage_db.h"
#include "testing/servers/scripted_http_server.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Mixes the forms the parser has to accept: objects and one positional array (cycle, eol, latest),
// text and boolean eol, and latest given, null or absent. The order matters, since tests address
// entries 3 and 5 by index.
const char* kList = R"([
  {"cycle": "11-24h2-e", "releaseDate": "2024-10-01", "eol": "2027-10-12", "latest": "10.0.26100"},
  {"cycle": "11-24h2-w", "eol": "2026-10-13", "latest": "10.0.26100"},
  {"cycle": "11-23h2-w", "eol": "2025-11-11", "latest": "10.0.22631"},
  ["10-22h2-w", "2025-10-14", "10.0.19045"],
  {"cycle": "10-21h2-e", "eol": false, "latest": null},
  {"cycle": "10-1809-e", "eol": true}
])";

std::chrono::sys_days ymd(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{date::sys_days{date::year{y} / m / d}.time_since_epoch()};
}

// Setting the values again replaces the old ones, so a test can move to another release midway.
// UBR is a number, unlike the others, and ends up after the dot in the logged build, as in
// 26100.2314.
void install_windows(Registry& reg, const std::string& display, const std::string& build, const std::string& edition) {
  reg.set_value(Hive::LocalMachine, kCurrentVersionKey, "DisplayVersion", display);
  reg.set_value(Hive::LocalMachine, kCurrentVersionKey, "CurrentBuild", build);
  reg.set_value(Hive::LocalMachine, kCurrentVersionKey, "UBR", uint32_t{2314});
  reg.set_value(Hive::LocalMachine, kCurrentVersionKey, "EditionID", edition);
}

class EolCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_log_echo(false);
    auto opened = open_usage_db(data.dir() / "usage.db");
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    env.set("BROLT_EOL_URL", server.url("/api/windows.json"));
  }
  void TearDown() override { set_service_log_echo(true); }

  std::string log() { return test::read_text(service_log_path()); }
  std::optional<std::string> cached(const char* key) {
    auto st = db.prepare("SELECT value FROM system_info WHERE key = ?1");
    st->bind(1, key);
    if (!*st->step()) return std::nullopt;
    return st->col_text(0);
  }
  // Writes just the date row. The age of `updated_at` against the clock decides what the check
  // does: up to 604800 s it uses the row, beyond that it tries a lookup first.
  void seed_cache(const std::string& value, int64_t updated_at) {
    auto st =
        db.prepare("INSERT OR REPLACE INTO system_info (key, value, updated_at) VALUES ('windows_eol_date', ?1, ?2)");
    st->bind_all(value, updated_at);
    ASSERT_TRUE(st->run());
  }

  test::DataDirFixture data;
  test::EnvGuard env;
  test::ScriptedHttpServer server;
  Db db;
  MemoryRegistry registry;
  FakeClock clock{1'780'000'000};
};

// Build 22000 is the lowest counted as 11. Text that is no number gives 10, and so does
// 99999999999, which does not fit in 32 bits and would otherwise count as 11.
TEST(EolMatching, VersionAndMatchTables) {
  EXPECT_EQ(windows_major_version("22000"), 11);
  EXPECT_EQ(windows_major_version("26100"), 11);
  EXPECT_EQ(windows_major_version("21999"), 10);
  EXPECT_EQ(windows_major_version("abc"), 10);
  EXPECT_EQ(windows_major_version("Unknown"), 10);
  EXPECT_EQ(windows_major_version("99999999999"), 10);

  auto cycles = parse_windows_cycles(kList);
  ASSERT_TRUE(cycles) << cycles.error();
  ASSERT_EQ(cycles->size(), 6u);
  EXPECT_EQ((*cycles)[3].cycle, "10-22h2-w");
  EXPECT_EQ((*cycles)[3].latest, "10.0.19045");
  EXPECT_EQ((*cycles)[5].latest, std::nullopt);

  struct Case {
    const char* name;
    LocalWindowsVersion local;
    std::optional<std::string> cycle;
  };
  // The match goes from narrow to wide. First comes the full key, with -e for Enterprise and
  // Education and -w for the other editions here; then a `latest` that ends with the build, in a
  // cycle of the same suffix; then the prefix with either suffix. Enterprise 22H2 finds no
  // 10-22h2-e, and the entry ending in 19045 has the wrong suffix, so the prefix 10-22h2 picks
  // 10-22h2-w.
  std::vector<Case> cases = {
      {"exact key", {"24H2", "26100", 0, "Professional", 11}, "11-24h2-w"},
      {"enterprise edition", {"24H2", "26100", 0, "EnterpriseS", 11}, "11-24h2-e"},
      {"education edition", {"24H2", "26100", 0, "Education", 11}, "11-24h2-e"},
      {"Core is a consumer edition", {"23H2", "22631", 0, "Core", 11}, "11-23h2-w"},
      // No 11-25h2 cycle: the latest build wins before any prefix.
      {"latest ends with the build", {"25H2", "26100", 0, "Core", 11}, "11-24h2-w"},
      {"latest needs the edition suffix: the prefix decides", {"22H2", "19045", 0, "Enterprise", 10}, "10-22h2-w"},
      {"prefix match", {"21H2", "19044", 0, "Professional", 10}, "10-21h2-e"},
      {"nothing", {"Unknown", "Unknown", 0, "Core", 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hit = match_windows_cycle(*cycles, c.local);
    if (!c.cycle) {
      EXPECT_EQ(hit, std::nullopt);
    } else {
      ASSERT_TRUE(hit);
      EXPECT_EQ((*cycles)[*hit].cycle, *c.cycle);
    }
  }

  // A string comes back without its JSON quotes, other values as compact JSON. The cache stores
  // such text, so a boolean ends up there as false or true.
  EXPECT_EQ(eol_value_text(nlohmann::json("2026-10-13")), "2026-10-13");
  EXPECT_EQ(eol_value_text(nlohmann::json(false)), "false");
  EXPECT_EQ(eol_value_text(nlohmann::json(true)), "true");
  EXPECT_EQ(eol_value_text(nlohmann::json::parse(R"({"a": [1, null]})")), R"({"a":[1,null]})");
}

TEST(EolMatching, InvalidAnswers) {
  for (const char* bad : {
           R"([{"cycle": "11-24h2-w"}])",                    // no eol
           R"([{"eol": "2026-10-13"}])",                     // no cycle
           R"([{"cycle": 11, "eol": "x"}])",                 // wrong type
           R"([{"cycle": "a", "eol": "x", "latest": 5}])",   // wrong type
           R"([{"cycle": "a", "eol": "x", "cycle": "b"}])",  // repeated field
           R"([["a", "x"]])",                                // short array
           R"({"cycle": "a", "eol": "x"})",                  // not a list
           R"([] x)",                                        // trailing text
           "<html><body>Internal Server Error</body></html>",
       }) {
    EXPECT_FALSE(parse_windows_cycles(bad)) << bad;
  }
  EXPECT_TRUE(parse_windows_cycles("[]\n  "));
  // A repeated cycle is refused above, but an unknown field may come twice, and eol need not be
  // text.
  EXPECT_TRUE(parse_windows_cycles(R"([{"cycle": "a", "eol": 1, "x": 1, "x": 2}])"));
}

TEST_F(EolCheckTest, LookupThroughCurlStoresAndReturnsTheDate) {
  install_windows(registry, "24H2", "26100", "Professional");
  server.push("/api/windows.json", test::ScriptedAnswer::json(kList));
  // This runner starts real processes, so curl has to be installed on the machine that runs the
  // test.
  EolCheckEnv e{registry, system_process_runner(), clock};
  EXPECT_EQ(check_windows_eol(db, e), ymd(2026, 10, 13));
  EXPECT_EQ(cached("windows_cycle"), "11-24h2-w");
  EXPECT_EQ(cached("windows_eol_date"), "2026-10-13");
  auto reqs = server.requests_for("/api/windows.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Brolt-Service/1.0");
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(log().find("Checking Windows EOL date from " + host + " API..."), std::string::npos) << log();
  EXPECT_NE(log().find("Updated EOL cache: cycle='11-24h2-w', eol='2026-10-13' (build 26100.2314)"), std::string::npos);

  // Within a week: no lookup; exactly 604800 s later still none; a second more: one.
  clock.advance(604800s);
  EXPECT_EQ(check_windows_eol(db, e), ymd(2026, 10, 13));
  // The date is the same from cache and server, so the request count is what tells the two apart.
  EXPECT_EQ(server.requests().size(), 1u);
  clock.advance(1s);
  server.push("/api/windows.json", test::ScriptedAnswer::json(kList));
  EXPECT_EQ(check_windows_eol(db, e), ymd(2026, 10, 13));
  EXPECT_EQ(server.requests().size(), 2u);
}

// Both booleans are cached as text but give the caller no date, so it cannot tell false from true
// by the result.
TEST_F(EolCheckTest, BooleanEndOfLifeGivesNoDate) {
  install_windows(registry, "21H2", "19044", "Enterprise");
  EolCheckEnv e{registry, system_process_runner(), clock};
  server.push("/api/windows.json", test::ScriptedAnswer::json(kList));
  EXPECT_EQ(check_windows_eol(db, e), std::nullopt);
  EXPECT_EQ(cached("windows_eol_date"), "false");

  install_windows(registry, "1809", "17763", "Enterprise");
  clock.advance(604801s);
  server.push("/api/windows.json", test::ScriptedAnswer::json(kList));
  EXPECT_EQ(check_windows_eol(db, e), std::nullopt);
  EXPECT_EQ(cached("windows_eol_date"), "true");
}

// The cached text is read as the date library's "%Y-%m-%d" reads it.
TEST_F(EolCheckTest, CachedDateReadsAsTheDateLibraryParsesIt) {
  install_windows(registry, "24H2", "26100", "Professional");
  EolCheckEnv e{registry, system_process_runner(), clock};
  // The library itself works out the expected value, so the check has to agree with it on odd
  // forms too. A text counts as a date if the parse succeeds, nothing is left over, as the x in
  // 2026-10-13x would be, and the day exists, which 2026-02-29 does not.
  for (const std::string text :
       {"2026-10-13", "2026-1-5", "+2026-10-13", "-1-01-01", "26-10-13", "2024-02-29", "2026-02-29", "2026-13-01",
        "2026-10-13x", " 2026-10-13", "2026-10-13 ", "20260-10-13", "2026-010-13", "2026/10/13", "true", ""}) {
    std::istringstream in(text);
    date::year_month_day parsed{};
    in >> date::parse("%Y-%m-%d", parsed);
    std::optional<std::chrono::sys_days> expected;
    if (!in.fail() && in.peek() == std::char_traits<char>::eof() && parsed.ok())
      expected = std::chrono::sys_days{date::sys_days{parsed}.time_since_epoch()};
    // Stamped with the current time, the row is fresh, so no answer has to be queued on the
    // server.
    seed_cache(text, clock.unix_secs());
    EXPECT_EQ(check_windows_eol(db, e), expected) << '"' << text << '"';
  }
}

TEST_F(EolCheckTest, RedirectIsFollowed) {
  install_windows(registry, "23H2", "22631", "Core");
  // The list is reached because curl runs with -L; without it, the redirect's own body would be
  // parsed as the answer.
  server.push("/api/windows.json", test::ScriptedAnswer::redirect("/v2/windows.json"));
  server.push("/v2/windows.json", test::ScriptedAnswer::json(kList));
  EolCheckEnv e{registry, system_process_runner(), clock};
  EXPECT_EQ(check_windows_eol(db, e), ymd(2025, 11, 11));
}

// Every failure keeps the old cache, even a stale one, and says why.
TEST_F(EolCheckTest, FailuresFallBackToTheCache) {
  install_windows(registry, "24H2", "26100", "Professional");
  // 700000 s is more than a week, so each case tries a lookup. A failed try must not renew the
  // row's time, or the later cases would answer from the cache without logging a failure.
  seed_cache("2024-01-01", clock.unix_secs() - 700000);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::function<void(EolCheckEnv&)> arrange;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"an entry without eol",
       [&](EolCheckEnv&) {
         // The first entry would match this machine, yet one bad entry makes the whole answer
         // fail. Entries are counted from 0, so the second is entry 1.
         server.push("/api/windows.json", test::ScriptedAnswer::json(R"([{"cycle":"11-24h2-w","eol":"2026-10-13"},
                                                                          {"cycle":"x"}])"));
       },
       "Warning: EOL API fetch failed: JSON parsing failed from " + host +
           ": entry 1: missing field `eol`. Using cache fallback."},
      {"a 500 page (curl still exits 0)",
       [&](EolCheckEnv&) {
         // curl runs without -f and so reports an HTTP error page as a success; it is the JSON
         // parser that turns the page down. The expected text ends before the parser's own
         // wording.
         server.push("/api/windows.json", {.status = 500, .body = "<html>oops</html>", .content_type = "text/html"});
       },
       "Warning: EOL API fetch failed: JSON parsing failed from " + host + ": "},
      {"a closed port", [&](EolCheckEnv& e) { e.url = "http://127.0.0.1:1/api/windows.json"; },
       "Warning: EOL API fetch failed: curl failed with status 7. Using cache fallback."},
      {"a server that never answers",
       [&](EolCheckEnv& e) {
         // Cuts the wait to 1 s against a delay of 20 s. Status 28 is how curl reports its
         // timeout.
         e.limits.max_time_secs = 1;
         server.push("/api/windows.json", {.status = 200, .body = "[]", .delay = 20s});
       },
       "Warning: EOL API fetch failed: curl failed with status 28. Using cache fallback."},
      {"no release matches", [&](EolCheckEnv&) { server.push("/api/windows.json", test::ScriptedAnswer::json("[]")); },
       "Could not match local Windows version (24H2.26100) in API response."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps a changed url or limit from reaching the next one.
    EolCheckEnv e{registry, system_process_runner(), clock};
    c.arrange(e);
    EXPECT_EQ(check_windows_eol(db, e), ymd(2024, 1, 1));
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_EQ(cached("windows_eol_date"), "2024-01-01");
  }
}

TEST_F(EolCheckTest, NoWindowsReleaseMeansNoLookup) {
  seed_cache("2025-10-14", 100);  // stale
  FakeProcessRunner runner;
  EolCheckEnv e{registry, runner, clock};
  // The registry is empty, so there is no version to match, and the check goes to the cache
  // without starting curl, even though the row is stale.
  EXPECT_EQ(check_windows_eol(db, e), ymd(2025, 10, 14));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_NE(log().find("Warning: Could not read local Windows version: Failed to open CurrentVersion registry key: "),
            std::string::npos);

  ASSERT_TRUE(db.exec("DELETE FROM system_info"));
  EXPECT_EQ(check_windows_eol(db, e), std::nullopt);
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(EolCheckTest, TheCurlCommandLine) {
  install_windows(registry, "24H2", "26100", "Professional");
  FakeProcessRunner runner;
  runner.push_output(0, kList);
  // A url given here takes precedence over BROLT_EOL_URL, which SetUp points at the loopback
  // server.
  EolCheckEnv e{registry, runner, clock, "https://eol.example/api/windows.json"};
  EXPECT_EQ(check_windows_eol(db, e), ymd(2026, 10, 13));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "curl");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-s", "-L", "-H", "User-Agent: Brolt-Service/1.0",
                                                     "--connect-timeout", "10", "--max-time", "30", "--max-filesize",
                                                     "8388608", "https://eol.example/api/windows.json"}));
  // The runner has to wait longer than curl's own 30 s, so that curl can end by itself and report
  // its status instead of being killed.
  EXPECT_GT(calls[0].timeout, 30s);
  EXPECT_NE(log().find("Checking Windows EOL date from eol.example API..."), std::string::npos);

  // A child that could not start, or was killed.
  clock.advance(604801s);
  // The fallback is now the date stored by the lookup above, which is one second past its week.
  runner.push(fail("No such file or directory (os error 2)"));
  EXPECT_EQ(check_windows_eol(db, e), ymd(2026, 10, 13));
  EXPECT_NE(log().find("Warning: EOL API fetch failed: curl execution failed: No such file or directory (os error 2). "
                       "Using cache fallback."),
            std::string::npos);
}

}  // namespace
}  // namespace brolt
