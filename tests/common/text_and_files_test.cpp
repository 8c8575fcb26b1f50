/*
 * Pins the shared text, path and file helpers to exact results, mostly through tables whose rows
 * are edge cases. The text tests are pure calls with no state between them. The path tests work
 * through environment variables, which the helpers read again at each call, so every expected path
 * depends on the set and unset calls before it. The last test works on real files in a temporary
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/debug_format.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "platform/process_runner.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(DebugFormat, OptionalTextLikeTheLogLinesShowIt) {
  EXPECT_EQ(fmt_opt(std::nullopt), "None");
  EXPECT_EQ(fmt_opt(std::string("Cairo")), "Some(\"Cairo\")");
  EXPECT_EQ(fmt_opt(std::string("a\"b\\c\nd\te\x01")), "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}\")");
  EXPECT_EQ(fmt_opt(std::string("القاهرة")), "Some(\"القاهرة\")");
  EXPECT_EQ(fmt_opt_plain(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(fmt_opt_plain(std::optional<bool>()), "None");
}

// The refused rows are sequences cut short, an overlong form (C0 AF), a surrogate (ED A0 80), a
// value past U+10FFFF (F4 90 80 80), a byte that UTF-8 never uses (FF) and a continuation byte
// with no lead.
TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", true},     {"\xC3\xA9", true},  {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},  {"\xC3", false},
      {"\xE2\x82", false}, {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  // "a\xFF" and "b" are separate literals because b is a hex digit and would be read as part of
  // the escape.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},              // a cut sequence is one subpart
      {"\xED\xA0\x80", R + R + R},  // a surrogate: no prefix of it can start a sequence
      {"\xE0\x80\x80", R + R + R},  // overlong
      {"\xF0\x9F\x98"
       "x",
       R + "x"},                            // cut four-byte form, then text
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xC0\xAF", R + R},
      {"\x80\xBF", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    // The way through code points must repair bad bytes exactly as utf8_lossy does, so both are
    // held to the same text.
    EXPECT_EQ(utf8_encode(utf8_code_points(c.bytes)), c.text) << testing::PrintToString(c.bytes);
  }
}

TEST(Text, WhiteSpaceCaseAndTrim) {
  EXPECT_EQ(trim_white_space("\xC2\xA0\t token \xE2\x80\x83\n"), "token");  // no-break and em spaces
  EXPECT_EQ(trim_white_space("a\xFF "), "a\xFF");                           // a bad byte is text, kept as it is
  EXPECT_TRUE(is_blank(" \xE3\x80\x80"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not White_Space
  // White space and the given separators both split, and empty pieces are dropped: the no-break
  // space next to a plain one and the two trailing commas add nothing.
  EXPECT_EQ(split_at_white_space_and("a,b\xC2\xA0 c,,", ","), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_EQ(ascii_upper("abc-1"), "ABC-1");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(iequals_ascii("Content-Type", "content-typ"));
  EXPECT_EQ(trim_ascii("\r\n v \t"), "v");
}

TEST(Text, ToolOutputLinesAndNumbers) {
  using Lines = std::vector<std::string_view>;
  // The text after the last newline is a line too, even when empty, so "b\n" ends in "". A
  // carriage return at the end of a line is removed with or without a newline after it.
  EXPECT_EQ(lines_of("a\r\nb\n"), (Lines{"a", "b", ""}));
  EXPECT_EQ(lines_of(""), (Lines{""}));
  EXPECT_EQ(lines_of("\r"), (Lines{""}));
  EXPECT_EQ(parse_u32("+1500"), 1500u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  // One plus sign is allowed but needs digits after it. 4294967296 is 2^32, one past the largest
  // value. The last entry is refused for its eleven digits, although its value is 1.
  for (std::string_view bad : {"", "+", "-1", "4294967296", "12a", " 1", "00000000001"})
    EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
}

TEST(Paths, DataFolderChoice) {
  test::EnvGuard env;
  // Both variables are cleared first, since the machine running the test may have them set and
  // either one would hide the built-in default.
  env.unset("BROLT_DATA_DIR");
  env.unset("ProgramData");
  EXPECT_EQ(data_dir(), fs::path("/var/lib/brolt"));
  env.set("ProgramData", "/srv/pd");
  EXPECT_EQ(data_dir(), fs::path("/srv/pd/Brolt"));
  // Takes precedence over ProgramData, which is still set, and is used as it stands, with no
  // "Brolt" folder added.
  env.set("BROLT_DATA_DIR", "/tmp/bd");
  EXPECT_EQ(config_path(), fs::path("/tmp/bd/config.json"));
  EXPECT_EQ(usage_db_path(), fs::path("/tmp/bd/usage.db"));
  env.set("BROLT_DB_PATH", "/x/other.db");
  EXPECT_EQ(usage_db_path(), fs::path("/x/other.db"));
  // The fixed path ignores BROLT_DB_PATH and follows the data folder alone.
  EXPECT_EQ(usage_db_fixed_path(), fs::path("/tmp/bd/usage.db"));
  env.set("BROLT_DB_PATH", "/x/\xFF.db");  // not valid text: counts as not set
  EXPECT_EQ(usage_db_path(), fs::path("/tmp/bd/usage.db"));
}

// A relative XDG folder would put the per-user files under whatever folder
// the program started in: the XDG rules ignore it.
TEST(Paths, XdgBaseFoldersAreAbsoluteOrIgnored) {
  test::EnvGuard env;
  env.set("HOME", "/home/nour");
  struct Case {
    std::optional<std::string> value;
    // Empty means the value is ignored and user_data_dir falls back to the folder under HOME.
    std::optional<fs::path> base;
  };
  const Case cases[] = {
      {"/srv/share", fs::path("/srv/share")},
      {"/srv/share/", fs::path("/srv/share/")},
      {"share", std::nullopt},
      {"./share", std::nullopt},
      {"~/share", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"/srv/\xFF", std::nullopt},  // not valid text
  };
  for (const auto& c : cases) {
    // An empty value and an unset variable are different states of the environment, so the table
    // has a row for each.
    if (c.value)
      env.set("XDG_DATA_HOME", *c.value);
    else
      env.unset("XDG_DATA_HOME");
    const std::string label = c.value.value_or("(unset)");
    EXPECT_EQ(xdg_base_dir("XDG_DATA_HOME"), c.base) << label;
    EXPECT_EQ(user_data_dir(), c.base.value_or("/home/nour/.local/share") / "brolt") << label;
  }
}

// What the libraries reading the environment themselves are left with.
TEST(Paths, IgnoredXdgValuesLeaveTheEnvironment) {
  test::EnvGuard env;
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> left;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", "/srv/share", "/srv/share"},
      {"XDG_CONFIG_HOME", "config", std::nullopt},
      {"XDG_CACHE_HOME", "./cache", std::nullopt},
      {"XDG_STATE_HOME", "/srv/\xFF", std::nullopt},
      {"XDG_RUNTIME_DIR", "", std::nullopt},
      {"XDG_DATA_DIRS", "/usr/local/share/:/usr/share", "/usr/local/share/:/usr/share"},
      {"XDG_CONFIG_DIRS", "xdg::/etc/xdg:./more:/opt/xdg:", "/etc/xdg:/opt/xdg"},
  };
  // Everything is set before the single call, so one run has to handle all the variables together.
  // In the list variables only the bad entries go: "xdg", "./more" and the empty one after the
  // last colon.
  for (const auto& c : cases) env.set(c.name, c.value);
  drop_ignored_xdg_values();
  for (const auto& c : cases) {
    const char* left = std::getenv(c.name);
    EXPECT_EQ(left ? std::optional<std::string>(left) : std::nullopt, c.left) << c.name;
  }
  // A list with nothing usable is no list.
  env.set("XDG_DATA_DIRS", "share:~/share");
  drop_ignored_xdg_values();
  EXPECT_EQ(std::getenv("XDG_DATA_DIRS"), nullptr);
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  test::TempDir dir;
  const fs::path p = dir / "f.json";
  ASSERT_TRUE(write_file_atomic(p, "one", 0600));
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  EXPECT_EQ(test::read_text(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry after two writes: no temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  // A parent folder that does not exist is a failure, not something to create.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "f", "x"));
}

}  // namespace
}  // namespace brolt
