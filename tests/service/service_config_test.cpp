#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/service_log.h"
#include "service/service_config.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

struct Loader {
  FakeClock clock;
  int grants = 0;
  ServiceConfigMemory memory;  // a fresh service: no last good settings
  BroltConfig load() {
    return load_service_config(ConfigLoadEnv{clock, [this] { grants++; }, memory});
  }
};

// What a first start goes on with while config.json cannot be used.
BroltConfig kept_defaults() {
  BroltConfig c = default_service_config();
  c.telemetry_opt_in = false;
  return c;
}

const std::string kDesktopFile = R"({
  "quota_bytes": 53687091200,
  "reset_day": 15,
  "broadband_mode": "auto",
  "smart_reset_day": 20,
  "windows_update_delay_enabled": false,
  "telemetry_opt_in": false,
  "isp": "Telecom Egypt",
  "city": "Cairo",
  "district": "Nasr City",
  "metered_connection_enabled": true,
  "metered_mode_original_state": {"profile_guid": "{abc}", "original_cost": 1},
  "optimizer": {"preset": "gaming", "list": [1, 2.5, null]},
  "language": "ar",
  "onboarding_done": true,
  "notes": "ünïcödé",
  "plan_name": "Super 140"
})";

TEST(ServiceConfig, DefaultFileHasTheExactBytesAndReadsBackWithoutWriting) {
  EXPECT_EQ(default_service_config_text(),
            "{\n  \"quota_bytes\": 150323855360,\n  \"reset_day\": 1,\n  \"broadband_mode\": null,\n"
            "  \"smart_reset_day\": null,\n  \"windows_update_delay_enabled\": true,\n"
            "  \"telemetry_opt_in\": true\n}");
  // The library's indented dump of the same record gives the same bytes.
  nlohmann::ordered_json j = {{"quota_bytes", 150323855360ULL},
                              {"reset_day", 1},
                              {"broadband_mode", nullptr},
                              {"smart_reset_day", nullptr},
                              {"windows_update_delay_enabled", true},
                              {"telemetry_opt_in", true}};
  EXPECT_EQ(j.dump(2), default_service_config_text());

  test::DataDirFixture data;
  Loader l;
  // No folder, no file: folder, default file and one grant.
  EXPECT_EQ(l.load(), default_service_config());
  EXPECT_EQ(test::read_text(config_path()), default_service_config_text());
  EXPECT_EQ(l.grants, 1);
  EXPECT_FALSE(fs::exists(data.dir() / "data/config.json.bak"));
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // Round trip: the written file reads as the defaults and is not touched.
  auto before = fs::last_write_time(config_path());
  EXPECT_EQ(l.load(), default_service_config());
  EXPECT_EQ(l.grants, 1);
  EXPECT_EQ(fs::last_write_time(config_path()), before);
}

struct Case {
  const char* name;
  std::string text;
  // Expected record; nullopt: the defaults after a repair.
  std::optional<BroltConfig> record;
  bool rewritten;
  std::optional<std::string> file_after;  // when rewritten, what the file holds
};

BroltConfig absent() { return BroltConfig{}; }

TEST(ServiceConfig, InputFileTable) {
  BroltConfig desktop;
  desktop.quota_bytes = 53687091200ULL;
  desktop.reset_day = 15;
  desktop.broadband_mode = "auto";
  desktop.smart_reset_day = 20;
  desktop.windows_update_delay_enabled = false;
  desktop.telemetry_opt_in = false;

  BroltConfig big;
  big.quota_bytes = 18446744073709551615ULL;
  big.reset_day = 4294967295U;
  big.smart_reset_day = 0;

  BroltConfig delay_none_mode_none = absent();
  delay_none_mode_none.quota_bytes = 7;

  std::vector<Case> cases = {
      {"empty object", "{}", absent(), false, {}},
      {"whitespace around", " \n\t{ } \r\n", absent(), false, {}},
      {"six keys and ten others", kDesktopFile, desktop, false, {}},
      {"largest values",
       R"({"quota_bytes":18446744073709551615,"reset_day":4294967295,"smart_reset_day":0})",
       big,
       false,
       {}},
      {"nulls for optional keys",
       R"({"quota_bytes":7,"broadband_mode":null,"windows_update_delay_enabled":null,"smart_reset_day":null})",
       delay_none_mode_none,
       false,
       {}},
      {"duplicate unknown key is fine", R"({"x":1,"x":2})", absent(), false, {}},
      {"duplicate record key inside a nested object is fine",
       R"({"a":{"reset_day":1,"reset_day":2}})",
       absent(),
       false,
       {}},
      // A byte-order mark before an object is dropped, the object kept.
      {"byte-order mark on an empty object", "\xEF\xBB\xBF{}", absent(), true, "{}"},
      // Text that is no JSON object is left alone: a writer may be midway,
      // or it is not ours to replace.
      {"empty file", "", kept_defaults(), false, {}},
      {"trailing text", R"({"reset_day":3} x)", kept_defaults(), false, {}},
      {"array", "[1]", kept_defaults(), false, {}},
      {"not UTF-8", "{\"isp\":\"\xff\"}", kept_defaults(), false, {}},
      {"cut off", kDesktopFile.substr(0, 120), kept_defaults(), false, {}},
      {"nested too deep",
       "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       kept_defaults(),
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    fs::create_directories(data.dir() / "data");
    test::write_text(config_path(), c.text);
    Loader l;
    EXPECT_EQ(l.load(), *c.record);
    fs::path bak = config_path();
    bak += ".bak";
    if (c.rewritten) {
      EXPECT_EQ(test::read_text(config_path()), *c.file_after);
      EXPECT_EQ(test::read_text(bak), c.text);
      EXPECT_EQ(l.grants, 1);
    } else {
      EXPECT_EQ(test::read_text(config_path()), c.text);
      EXPECT_FALSE(fs::exists(bak));
      EXPECT_EQ(l.grants, 0);
    }
  }
}

// A bad value in one record key: the desktop's keys and the valid record keys
// survive; only the broken key takes its default.
TEST(ServiceConfig, BrokenKeysAreReplacedAndEverythingElseKept) {
  struct Broken {
    const char* key;
    const char* bad;
  };
  std::vector<Broken> bad = {
      {"telemetry_opt_in", "null"},
      {"quota_bytes", "\"1\""},
      {"quota_bytes", "1e3"},
      {"quota_bytes", "1.0"},
      {"quota_bytes", "-5"},
      {"reset_day", "-1"},
      {"reset_day", "4294967296"},
      {"quota_bytes", "18446744073709551616"},
      {"broadband_mode", "3"},
      {"smart_reset_day", "true"},
      {"windows_update_delay_enabled", "\"yes\""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.key) + "=" + b.bad);
    test::DataDirFixture data;
    fs::create_directories(data.dir() / "data");
    auto doc = nlohmann::ordered_json::parse(kDesktopFile);
    std::string text = kDesktopFile;
    // Put the bad value in place of the key's value, keeping the rest byte for byte.
    auto at = text.find(std::string("\"") + b.key + "\": ");
    ASSERT_NE(at, std::string::npos);
    auto vstart = text.find(": ", at) + 2;
    auto vend = text.find(",\n", vstart);
    text.replace(vstart, vend - vstart, b.bad);
    test::write_text(config_path(), text);

    Loader l;
    BroltConfig got = l.load();
    auto after = nlohmann::ordered_json::parse(test::read_text(config_path()));
    // Every key is still there, in the same order.
    std::vector<std::string> keys_before, keys_after;
    for (auto& [k, v] : doc.items()) keys_before.push_back(k);
    for (auto& [k, v] : after.items()) keys_after.push_back(k);
    EXPECT_EQ(keys_after, keys_before);
    EXPECT_EQ(after["city"], "Cairo");
    EXPECT_EQ(after["metered_mode_original_state"]["profile_guid"], "{abc}");
    // The user's other choices hold; the broken key has its default, but
    // consent that cannot be read becomes none, not yes.
    EXPECT_FALSE(got.telemetry_opt_in);
    EXPECT_EQ(after["telemetry_opt_in"], false);
    EXPECT_EQ(got.reset_day, std::string(b.key) == "reset_day" ? 1u : 15u);
    EXPECT_EQ(got.quota_bytes, std::string(b.key) == "quota_bytes" ? 150323855360ULL : 53687091200ULL);
    EXPECT_EQ(got.windows_update_delay_enabled, std::string(b.key) == "windows_update_delay_enabled");
    fs::path bak = config_path();
    bak += ".bak";
    EXPECT_EQ(test::read_text(bak), text);
    EXPECT_EQ(l.grants, 1);
    // The repaired file now reads without another write.
    EXPECT_EQ(l.load(), got);
    EXPECT_EQ(l.grants, 1);
  }
}

TEST(ServiceConfig, DuplicateRecordKeyIsRepaired) {
  test::DataDirFixture data;
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), R"({"reset_day": 3, "telemetry_opt_in": false, "reset_day": 9, "isp": "X"})");
  Loader l;
  BroltConfig got = l.load();
  EXPECT_EQ(got.reset_day, 1u);
  EXPECT_FALSE(got.telemetry_opt_in);
  auto after = nlohmann::json::parse(test::read_text(config_path()));
  EXPECT_EQ(after["isp"], "X");
  EXPECT_FALSE(parse_service_config(R"({"reset_day": 3, "reset_day": 3})"));
}

// A clock whose pause lets a writer that truncated the file finish it: the
// re-read sees the whole file and nothing is replaced.
class FinishWriteClock final : public Clock {
 public:
  explicit FinishWriteClock(std::function<void()> on_sleep) : on_sleep_(std::move(on_sleep)) {}
  MonoTime mono() override { return inner_.mono(); }
  WallTime wall() override { return inner_.wall(); }
  int64_t raw_unix_secs() override { return inner_.raw_unix_secs(); }
  void sleep(std::chrono::nanoseconds d) override {
    sleeps++;
    on_sleep_();
    inner_.advance(d);
  }
  int sleeps = 0;

 private:
  FakeClock inner_;
  std::function<void()> on_sleep_;
};

TEST(ServiceConfig, ReadDuringATruncatingWriteLooksAgainBeforeRepairing) {
  test::DataDirFixture data;
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), kDesktopFile.substr(0, 40));  // caught mid-write
  FinishWriteClock clock([&] { test::write_text(config_path(), kDesktopFile); });
  int grants = 0;
  ServiceConfigMemory memory;
  BroltConfig got = load_service_config(ConfigLoadEnv{clock, [&] { grants++; }, memory});
  EXPECT_EQ(clock.sleeps, 1);
  EXPECT_EQ(got.reset_day, 15u);
  EXPECT_EQ(test::read_text(config_path()), kDesktopFile);
  EXPECT_EQ(grants, 0);
}

// The desktop replaces the file (temporary file and rename) in a loop while
// the service reads it: every read sees one whole version, nothing is ever
// repaired, and no key is lost.
TEST(ServiceConfig, ConcurrentDesktopWriterNeverLosesKeys) {
  test::DataDirFixture data;
  fs::create_directories(data.dir() / "data");
  ASSERT_TRUE(write_file_atomic(config_path(), kDesktopFile, 0664));
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    auto doc = nlohmann::ordered_json::parse(kDesktopFile);
    for (int i = 0; !stop; i++) {
      doc["reset_day"] = 10 + i % 2;
      doc["counter"] = i;
      ASSERT_TRUE(write_file_atomic(config_path(), doc.dump(2), 0664));
      writes++;
    }
  });
  Loader l;
  int reads = 0;
  while (reads < 300 || writes < 300) {
    BroltConfig got = l.load();
    ASSERT_TRUE(got.reset_day == 10 || got.reset_day == 11 || got.reset_day == 15) << got.reset_day;
    ASSERT_FALSE(got.telemetry_opt_in);
    reads++;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(l.grants, 0);
  EXPECT_EQ(l.clock.unix_secs(), FakeClock().unix_secs());  // never had to look twice
  fs::path bak = config_path();
  bak += ".bak";
  EXPECT_FALSE(fs::exists(bak));
  auto after = nlohmann::json::parse(test::read_text(config_path()));
  EXPECT_EQ(after["district"], "Nasr City");
}

TEST(ServiceConfig, LinkInPlaceOfTheFileIsNotFollowed) {
  test::DataDirFixture data;
  fs::create_directories(data.dir() / "data");
  fs::path secret = data.dir() / "secret.json";
  test::write_text(secret, R"({"reset_day": 9})");
  fs::create_symlink(secret, config_path());
  Loader l;
  EXPECT_EQ(l.load(), kept_defaults());
  EXPECT_EQ(test::read_text(secret), R"({"reset_day": 9})");
  EXPECT_TRUE(fs::is_symlink(config_path()));  // left for its owner
  fs::path bak = config_path();
  bak += ".bak";
  EXPECT_FALSE(fs::exists(bak));  // the link's target is not copied anywhere
}

// A file that stops reading (an editor saving in place, a planted file)
// never costs the user's settings: the last good ones stay in use, one line
// is logged per version of the file, and the next good version is taken up.
TEST(ServiceConfig, UnusableFileKeepsTheLastGoodSettingsUntilItChanges) {
  test::DataDirFixture data;
  set_service_log_echo(false);
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), kDesktopFile);
  Loader l;
  const BroltConfig good = l.load();
  EXPECT_FALSE(good.telemetry_opt_in);
  EXPECT_EQ(good.reset_day, 15u);

  const std::string cut = kDesktopFile.substr(0, 200);
  test::write_text(config_path(), cut);
  auto log_lines = [] {
    std::string text = test::read_text(service_log_path());
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto before = log_lines();
  const MonoTime t0 = l.clock.mono();
  EXPECT_EQ(l.load(), good);
  EXPECT_EQ(log_lines(), before + 1);
  const std::string logged = test::read_text(service_log_path());
  EXPECT_NE(logged.find("] [Settings] config.json cannot be used ("), std::string::npos) << logged;
  EXPECT_NE(logged.find("the last good settings stay in use until it changes."), std::string::npos) << logged;
  const MonoTime t1 = l.clock.mono();
  EXPECT_GT(t1, t0);          // looked twice, after a pause
  EXPECT_EQ(l.load(), good);  // the same version: no line, no second look
  EXPECT_EQ(log_lines(), before + 1);
  EXPECT_EQ(l.clock.mono(), t1);
  EXPECT_EQ(test::read_text(config_path()), cut);
  EXPECT_EQ(l.grants, 0);
  EXPECT_FALSE(remembered_telemetry_opt_in(l.memory));

  test::write_text(config_path(), R"({"reset_day": 3, "telemetry_opt_in": true})");
  EXPECT_EQ(l.load().reset_day, 3u);
  EXPECT_TRUE(remembered_telemetry_opt_in(l.memory));
  set_service_log_echo(true);
}

TEST(ServiceConfig, UnwritableFolderGivesDefaultsAndAGrantEachTime) {
  test::DataDirFixture data;
  // A file where the folder should be: nothing can be created under it.
  test::write_text(data.dir() / "data", "not a folder");
  Loader l;
  EXPECT_EQ(l.load(), default_service_config());
  EXPECT_EQ(l.load(), default_service_config());
  EXPECT_EQ(l.grants, 2);
}

TEST(ServiceConfig, CycleDayRule) {
  BroltConfig c;
  c.reset_day = 1;
  c.smart_reset_day = 20;
  c.broadband_mode = "auto";
  EXPECT_EQ(billing_cycle_day(c), 20u);
  for (const char* mode : {"capped", "Auto", " auto", "unlimited"}) {
    c.broadband_mode = mode;
    EXPECT_EQ(billing_cycle_day(c), 1u) << mode;
  }
  c.broadband_mode = "auto";
  c.smart_reset_day.reset();
  EXPECT_EQ(billing_cycle_day(c), 1u);
}

}  // namespace
}  // namespace brolt
