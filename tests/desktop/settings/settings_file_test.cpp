#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "desktop/core/settings/settings_file.h"
#include "tests/support/config_edit_clock.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

struct ReadCase {
  const char* file;  // nullptr: no file
  const char* config_json;
};

TEST(SettingsFile, ReadConfigTakesEachMemberOrItsDefault) {
  const std::string defaults =
      R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":1,"telemetry_opt_in":true,"broadband_mode":null,)"
      R"("quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})";
  // A file that exists but cannot be used: the defaults, without consent.
  const std::string unusable =
      R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":1,"telemetry_opt_in":false,"broadband_mode":null,)"
      R"("quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})";
  const ReadCase cases[] = {
      {nullptr, defaults.c_str()},
      {"", unusable.c_str()},
      {"[1,2]", unusable.c_str()},
      {"\xEF\xBB\xBF{\"reset_day\":5}", unusable.c_str()},
      {"{\"reset_day\":5} x", unusable.c_str()},
      {"{\"reset_day\":5}\n  ",
       R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":5,"telemetry_opt_in":true,"broadband_mode":null,"quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})"},
      {"{\"quota_bytes\":1610612736}",
       R"({"quota_bytes":1610612736,"quota_gb":1.5,"reset_day":1,"telemetry_opt_in":true,"broadband_mode":null,"quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})"},
      {R"({"quota_bytes":150323855360,"broadband_mode":"unlimited"})",
       R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":1,"telemetry_opt_in":true,"broadband_mode":"unlimited","quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})"},
      {R"({"quota_bytes":150323855360,"broadband_mode":"Unlimited"})",
       R"({"quota_bytes":150323855360,"quota_gb":140.0,"reset_day":1,"telemetry_opt_in":true,"broadband_mode":"Unlimited","quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})"},
      {R"({"reset_day":15.0})", defaults.c_str()},
      {R"({"reset_day":-3})", defaults.c_str()},
      {R"({"reset_day":"15"})", defaults.c_str()},
      {R"({"reset_day":1e1})", defaults.c_str()},
      {R"({"reset_day":0})",
       R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":0,"telemetry_opt_in":true,"broadband_mode":null,"quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})"},
      {R"({"reset_day":4294967297,"smart_reset_day":4294967298})",
       R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":1,"telemetry_opt_in":true,"broadband_mode":null,"quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":2,"windows_update_delay_enabled":true})"},
      {R"({"telemetry_opt_in":"false","windows_update_delay_enabled":null,"broadband_mode":""})",
       R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":1,"telemetry_opt_in":false,"broadband_mode":"","quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})"},
      {R"({"telemetry_opt_in":false,"quota_setup_completed":true,"starting_used_bytes":7,"windows_update_delay_enabled":false,"smart_reset_day":9})",
       R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":1,"telemetry_opt_in":false,"broadband_mode":null,"quota_setup_completed":true,"starting_used_bytes":7,"smart_reset_day":9,"windows_update_delay_enabled":false})"},
  };
  for (const auto& c : cases) {
    test::DataDirFixture data;
    if (c.file) test::write_text(config_path(), c.file);
    EXPECT_EQ(to_json(read_config()).text, c.config_json) << (c.file ? c.file : "(no file)");
  }
}

// While the file cannot be used, the desktop goes on showing the settings it
// last read whole, without consent, until the file reads again.
TEST(SettingsFile, AFileThatCannotBeUsedShowsTheLastWholeSettingsWithoutConsent) {
  test::DataDirFixture data;
  EXPECT_EQ(read_desktop_config().doc, json::object());
  test::write_text(config_path(), R"({"quota_bytes":1073741824,"reset_day":9,"telemetry_opt_in":true,"isp":"WE"})");
  EXPECT_TRUE(read_config().telemetry_opt_in);
  for (const char* broken : {"", "{\"quota_bytes\":", "[1,2]"}) {
    SCOPED_TRACE(broken);
    test::write_text(config_path(), broken);
    ConfigSettings s = read_desktop_config();
    EXPECT_TRUE(s.remembered);
    EXPECT_EQ(s.text(ConfigKey::Isp), "WE");
    const Config c = read_config();
    EXPECT_EQ(c.quota_bytes, 1073741824u);
    EXPECT_EQ(c.reset_day, 9u);
    EXPECT_FALSE(c.telemetry_opt_in);
  }
  // Read again once whole; a missing file is the defaults, not the memory.
  test::write_text(config_path(), R"({"reset_day":3})");
  EXPECT_EQ(read_config().reset_day, 3u);
  EXPECT_TRUE(read_config().telemetry_opt_in);
  fs::remove(config_path());
  EXPECT_EQ(read_config(), Config{});
}

TEST(SettingsFile, EditKeepsUnknownMembersAndSortsCompactly) {
  test::DataDirFixture data;
  // The service's indented default file, in its record order.
  test::write_text(config_path(),
                   "{\n  \"quota_bytes\": 150323855360,\n  \"reset_day\": 1,\n  \"broadband_mode\": null,\n"
                   "  \"smart_reset_day\": null,\n  \"telemetry_opt_in\": true,\n"
                   "  \"windows_update_delay_enabled\": true,\n  \"zz_unknown\": {\"b\": [1, \"\xC3\xA9\"]}\n}");
  ASSERT_TRUE(edit_config([](json& doc) { doc["telemetry_opt_in"] = false; }, "Failed to save config: "));
  EXPECT_EQ(
      test::read_text(config_path()),
      "{\"broadband_mode\":null,\"quota_bytes\":150323855360,\"reset_day\":1,\"smart_reset_day\":null,"
      "\"telemetry_opt_in\":false,\"windows_update_delay_enabled\":true,\"zz_unknown\":{\"b\":[1,\"\xC3\xA9\"]}}");
  ASSERT_TRUE(edit_config(
      [](json& doc) {
        doc.erase("smart_reset_day");
        doc["city"] = "A\"b";
      },
      "x"));
  EXPECT_EQ(
      test::read_text(config_path()),
      "{\"broadband_mode\":null,\"city\":\"A\\\"b\",\"quota_bytes\":150323855360,\"reset_day\":1,"
      "\"telemetry_opt_in\":false,\"windows_update_delay_enabled\":true,\"zz_unknown\":{\"b\":[1,\"\xC3\xA9\"]}}");
}

// Waits of the edit cycle run on a fake clock; a test may hook what happens
// during them.
class SettleClock final : public Clock {
 public:
  MonoTime mono() override { return fake_.mono(); }
  WallTime wall() override { return fake_.wall(); }
  void sleep(std::chrono::nanoseconds d) override {
    fake_.sleep(d);
    if (during_sleep) std::exchange(during_sleep, nullptr)();
  }
  std::function<void()> during_sleep;  // runs once, at the first pause

 private:
  FakeClock fake_;
  test::ConfigEditClock waits_on_{*this};
};

// What the desktop has saved: the plan, the consent, a member it does not know.
const std::string kSaved =
    R"({"beta_consent_acknowledged_at":"2026-01-05T10:00:00.000Z","broadband_mode":"capped",)"
    R"("quota_bytes":107374182400,"quota_setup_completed":true,"reset_day":15,"telemetry_opt_in":true,"zz":[1]})";

TEST(SettingsFile, AnEditNeverDropsSettingsItCannotRead) {
  std::string in_string = kSaved;
  in_string.insert(in_string.find("capped") + 3, "\xFF");
  std::string deep = kSaved;
  deep.insert(deep.size() - 1, ",\"deep\":" + std::string(200, '[') + std::string(200, ']'));
  std::string huge = kSaved + std::string(300 * 1024, ' ');
  std::string nul = kSaved;
  nul.insert(nul.find(','), 1, '\0');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* refusal;  // the reason in the error; nullptr: the edit goes ahead
    const char* after;    // the file after a refused edit is the planted one
  };
  std::vector<Case> cases = {
      {"cut mid-write", [](const fs::path& p) { test::write_text(p, kSaved.substr(0, 60)); }, "is not valid JSON"},
      {"cut inside a string", [](const fs::path& p) { test::write_text(p, kSaved.substr(0, 40)); },
       "is not valid JSON"},
      {"a stray byte after the object", [](const fs::path& p) { test::write_text(p, kSaved + "x"); },
       "is not valid JSON"},
      {"a stray NUL byte", [&](const fs::path& p) { test::write_text(p, nul); }, "is not valid JSON"},
      {"a stray byte that is not UTF-8", [&](const fs::path& p) { test::write_text(p, in_string); },
       "is not UTF-8 text"},
      {"a byte-order mark", [](const fs::path& p) { test::write_text(p, "\xEF\xBB\xBF" + kSaved); },
       "starts with a byte-order mark"},
      {"nested too deep", [&](const fs::path& p) { test::write_text(p, deep); }, "nests deeper than 128 levels"},
      // Emptied by a program that has not written yet, with nothing read
      // whole before: what it held is not known.
      {"empty", [](const fs::path& p) { test::write_text(p, ""); }, "is empty"},
      {"white space only", [](const fs::path& p) { test::write_text(p, " \n\t"); }, "is empty"},
      {"over the size cap", [&](const fs::path& p) { test::write_text(p, huge); }, "more than the"},
      {"a link to the settings",
       [](const fs::path& p) {
         test::write_text(p.parent_path() / "elsewhere.json", kSaved);
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
       },
       "is a link, not followed"},
      // Nothing can be lost from these, so the edit goes ahead.
      {"not an object", [](const fs::path& p) { test::write_text(p, "[1,2]"); }, nullptr,
       R"({"telemetry_opt_in":false})"},
      {"whole", [](const fs::path& p) { test::write_text(p, kSaved); }, nullptr,
       R"({"beta_consent_acknowledged_at":"2026-01-05T10:00:00.000Z","broadband_mode":"capped",)"
       R"("quota_bytes":107374182400,"quota_setup_completed":true,"reset_day":15,"telemetry_opt_in":false,"zz":[1]})"},
      // A backup's second name on a file everyone may read: the save gives
      // the settings a file of their own.
      {"a second name, everyone's to read",
       [](const fs::path& p) {
         test::write_text(p.parent_path() / "elsewhere.json", kSaved);
         fs::create_hard_link(p.parent_path() / "elsewhere.json", p);
       },
       nullptr,
       R"({"beta_consent_acknowledged_at":"2026-01-05T10:00:00.000Z","broadband_mode":"capped",)"
       R"("quota_bytes":107374182400,"quota_setup_completed":true,"reset_day":15,"telemetry_opt_in":false,"zz":[1]})"},
  };
  // A member's link to a file they cannot read (as root, whose own files
  // are not read for that alone).
  if (::geteuid() == 0)
    cases.push_back({"a second name on another account's private file",
                     [](const fs::path& p) {
                       test::write_text(p.parent_path() / "elsewhere.json", kSaved);
                       ASSERT_EQ(::chown((p.parent_path() / "elsewhere.json").c_str(), 65534, 65534), 0);
                       ASSERT_EQ(::chmod((p.parent_path() / "elsewhere.json").c_str(), 0600), 0);
                       fs::create_hard_link(p.parent_path() / "elsewhere.json", p);
                     },
                     "has 2 links, not read", nullptr});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    fs::create_directories(config_path().parent_path());
    c.plant(config_path());
    const auto before = test::read_text(config_path());
    const bool was_link = fs::is_symlink(config_path());
    SettleClock clock;
    const MonoTime start = clock.mono();
    auto r = edit_config([](json& doc) { doc["telemetry_opt_in"] = false; }, "Failed to save config: ");
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Settings were not saved: " + config_path().string())) << r.error();
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
      EXPECT_TRUE(r.error().ends_with("; it was left as it is.")) << r.error();
      EXPECT_EQ(test::read_text(config_path()), before);
      EXPECT_EQ(fs::is_symlink(config_path()), was_link);
      // It looked again for a whole second before giving up.
      EXPECT_GE(clock.mono() - start, kConfigSettleTime);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(test::read_text(config_path()), c.after);
      EXPECT_EQ(fs::hard_link_count(config_path()), 1u);
    }
    if (fs::exists(config_path().parent_path() / "elsewhere.json") && !was_link) {
      EXPECT_EQ(test::read_text(config_path().parent_path() / "elsewhere.json"), kSaved);
    }
    // Nothing beside it: no temporary or backup file.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(config_path().parent_path()))
      files += e.path().filename() != "elsewhere.json" && e.path().filename() != "brolt";
    EXPECT_EQ(files, 1u);
  }
}

// A program that empties the file and has not written it again a second
// later: the edit goes on from the settings last read whole, so none of
// them is lost; the file reads again at once.
TEST(SettingsFile, AnEditOverAnEmptiedFileKeepsTheSettingsLastReadWhole) {
  test::DataDirFixture data;
  test::write_text(config_path(), kSaved);
  ASSERT_TRUE(read_config().quota_setup_completed);
  test::write_text(config_path(), "");
  SettleClock clock;
  const MonoTime start = clock.mono();
  ASSERT_TRUE(edit_config([](json& doc) { doc["district"] = "EG-0102"; }, "Failed to save config: "));
  EXPECT_GE(clock.mono() - start, kConfigSettleTime);  // gave the writer its second
  json expected = json::parse(kSaved);
  expected["district"] = "EG-0102";
  EXPECT_EQ(json::parse(test::read_text(config_path())), expected);
  // What an edit wrote is the new last whole settings.
  test::write_text(config_path(), "  ");
  ASSERT_TRUE(edit_config([](json& doc) { doc["isp"] = "WE"; }, "Failed to save config: "));
  expected["isp"] = "WE";
  EXPECT_EQ(json::parse(test::read_text(config_path())), expected);
}

// A program rewriting the file in place finishes while the edit waits: the
// edit then merges into what it wrote.
TEST(SettingsFile, AnEditWaitsForAnInPlaceWriterToFinish) {
  test::DataDirFixture data;
  fs::create_directories(config_path().parent_path());
  const std::size_t cut = 70;
  test::write_text(config_path(), kSaved.substr(0, cut));
  SettleClock clock;
  int pauses = 0;
  clock.during_sleep = [&] {
    ++pauses;
    std::FILE* f = std::fopen(config_path().c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(kSaved.c_str() + cut, f);
    std::fclose(f);
  };
  const MonoTime start = clock.mono();
  ASSERT_TRUE(edit_config([](json& doc) { doc["telemetry_opt_in"] = false; }, "Failed to save config: "));
  EXPECT_EQ(pauses, 1);
  EXPECT_LT(clock.mono() - start, kConfigSettleTime);
  json expected = json::parse(kSaved);
  expected["telemetry_opt_in"] = false;
  EXPECT_EQ(json::parse(test::read_text(config_path())), expected);
}

TEST(SettingsFile, IndentedWritersAndWritersThatSkip) {
  test::DataDirFixture data;
  test::write_text(config_path(), "{\"b\":1,\"a\":[]}");
  ConfigEdit edit;
  edit.form = ConfigForm::Indented;
  edit.change = [](json& doc, bool parsed) {
    EXPECT_TRUE(parsed);
    doc["c"] = json::object();
    return true;
  };
  ASSERT_TRUE(edit_config_file(edit));
  EXPECT_EQ(test::read_text(config_path()), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}");
  edit.change = [](json&, bool) { return false; };
  test::write_text(config_path(), "[1]");
  ASSERT_TRUE(edit_config_file(edit));
  EXPECT_EQ(test::read_text(config_path()), "[1]");
}

TEST(SettingsFile, FailedOpenGivesTheCallersPrefix) {
  test::DataDirFixture data;
  // The data folder is a plain file: nothing can be created inside it.
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  data.env().set("BROLT_DATA_DIR", (dir / "file").string());
  auto r = edit_config([](json& doc) { doc["a"] = 1; }, "Failed to open config for writing: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open config for writing: Not a directory (os error 20)");
}

TEST(SettingsFile, EditKeepsTheFilesRights) {
  test::DataDirFixture data;
  test::write_text(config_path(), "{}");
  ASSERT_EQ(::chmod(config_path().c_str(), 0664), 0);
  ASSERT_TRUE(edit_config([](json& doc) { doc["a"] = 1; }, "x"));
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// A reader racing the writers must never see an empty or cut-off file, and two
// writers at once must not lose each other's members.
TEST(SettingsFile, ConcurrentWritersAndReaderSeeWholeFiles) {
  test::DataDirFixture data;
  test::write_text(config_path(), "{\"keep\":\"me\"}");
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      auto text = test::read_text(config_path());
      if (!config_settings_from_text(text).usable() || !json::parse(text).contains("keep")) ++bad_reads;
    }
  });
  auto writer = [](const char* key) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(edit_config([&](json& doc) { doc[key] = doc.value(key, 0) + 1; }, "x"));
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(test::read_text(config_path()), "{\"a\":100,\"b\":100,\"keep\":\"me\"}");
  // No temporary files are left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(config_path().parent_path())) files += e.path().filename() != "brolt";
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace brolt
