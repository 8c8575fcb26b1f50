#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/debug_format.h"
#include "common/files.h"
#include "common/paths.h"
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

TEST(Utf8, LossyDecodingReplacesBadBytes) {
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
}

TEST(Paths, DataFolderChoice) {
  test::EnvGuard env;
  env.unset("BROLT_DATA_DIR");
  env.unset("ProgramData");
  EXPECT_EQ(data_dir(), fs::path("/var/lib/brolt"));
  env.set("ProgramData", "/srv/pd");
  EXPECT_EQ(data_dir(), fs::path("/srv/pd/Brolt"));
  env.set("BROLT_DATA_DIR", "/tmp/bd");
  EXPECT_EQ(config_path(), fs::path("/tmp/bd/config.json"));
  EXPECT_EQ(usage_db_path(), fs::path("/tmp/bd/usage.db"));
  env.set("BROLT_DB_PATH", "/x/other.db");
  EXPECT_EQ(usage_db_path(), fs::path("/x/other.db"));
  EXPECT_EQ(usage_db_fixed_path(), fs::path("/tmp/bd/usage.db"));
  env.set("BROLT_DB_PATH", "/x/\xFF.db");  // not valid text: counts as not set
  EXPECT_EQ(usage_db_path(), fs::path("/tmp/bd/usage.db"));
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "f", "x"));
}

}  // namespace
}  // namespace brolt
