/*
 * Tests how a user's id and trust token are stored on disk, sealed and read back. The fixture
 * builds a protector and a data directory, the tests write through set_user_id and
 * save_trust_token, and they check the result both through load_trust_token and by parsing the
 * auth file itself. Several tests first seed the auth file or the settings file by hand, as those
 * two files are the state that the calls share. The last test needs no files and covers
 * white-space trimming alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/text.h"
#include "desktop/core/settings/sign_in_state.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the protector is made: the mode check on auth.key below relies on the form
    // that keeps its key in a file.
    data_.env().unset("DBUS_SESSION_BUS_ADDRESS");
    protector_ = make_user_secret_protector();  // the key-file form here
  }
  json auth() { return json::parse(test::read_text(user_auth_path())); }
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  test::DataDirFixture data_;
  std::unique_ptr<SecretProtector> protector_;
};

TEST_F(SignInTest, TokenIsSealedOwnerOnlyAndReadBack) {
  ASSERT_TRUE(set_user_id("  user-1 ", *protector_));
  ASSERT_TRUE(save_trust_token(" secret-token\n", *protector_));
  std::string text = test::read_text(user_auth_path());
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_EQ(auth()["user_id"], "user-1");
  EXPECT_TRUE(is_protected_text(auth()["trust_token"].get<std::string>()));
  EXPECT_EQ(mode_of(user_auth_path()), 0600u);
  EXPECT_EQ(mode_of(user_auth_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(user_data_dir() / "auth.key"), 0600u);
  EXPECT_EQ(load_trust_token(*protector_), "secret-token");

  // Another user's key cannot open it.
  test::TempDir other;
  auto stranger = make_key_file_protector(other / "auth.key");
  // A token sealed under a different key reads as no token at all, not as garbage text.
  EXPECT_EQ(token_in_auth(auth(), *stranger), std::nullopt);
}

TEST_F(SignInTest, SigningOutForgetsTheTokenButClearingTheTokenKeepsTheUser) {
  ASSERT_TRUE(set_user_id("u", *protector_));
  ASSERT_TRUE(save_trust_token("t", *protector_));
  ASSERT_TRUE(save_trust_token(std::nullopt, *protector_));
  // The whole object is compared, so a leftover null or empty trust_token would fail here.
  EXPECT_EQ(auth(), (json{{"user_id", "u"}}));

  ASSERT_TRUE(save_trust_token("t", *protector_));
  // A blank id counts as signing out, and the token goes with it.
  ASSERT_TRUE(set_user_id("   ", *protector_));
  EXPECT_EQ(auth(), json::object());
  EXPECT_EQ(load_trust_token(*protector_), std::nullopt);
}

TEST_F(SignInTest, LegacyTokenMovesOutOfTheSettingsFile) {
  fs::create_directories(config_path().parent_path());
  test::write_text(config_path(), R"({"quota_bytes":5,"trust_token":"  legacy-tok  ","user_id":"old"})");
  // Loading also does the move: the token is trimmed and sealed into the auth file, and both
  // sign-in keys leave the settings while quota_bytes stays.
  EXPECT_EQ(load_trust_token(*protector_), "legacy-tok");
  EXPECT_EQ(test::read_text(config_path()), R"({"quota_bytes":5})");
  std::string text = test::read_text(user_auth_path());
  EXPECT_EQ(text.find("legacy-tok"), std::string::npos);
  EXPECT_FALSE(auth().contains("user_id"));  // the old id is not carried over
  EXPECT_EQ(load_trust_token(*protector_), "legacy-tok");
}

TEST_F(SignInTest, ClearTextAndMalformedFilesAreHandled) {
  fs::create_directories(user_auth_path().parent_path());
  test::write_text(user_auth_path(), R"({"trust_token":" plain ","extra":1})");
  EXPECT_EQ(load_trust_token(*protector_), "plain");
  ASSERT_TRUE(set_user_id("u", *protector_));  // the next write seals it
  EXPECT_TRUE(is_protected_text(auth()["trust_token"].get<std::string>()));
  EXPECT_EQ(auth()["extra"], 1);
  EXPECT_EQ(load_trust_token(*protector_), "plain");

  test::write_text(user_auth_path(), "[1,2]");
  // Valid JSON that is not an object reads as an empty one, so the next write replaces the array.
  EXPECT_EQ(read_auth_file(), json::object());
  ASSERT_TRUE(set_user_id("u2", *protector_));
  EXPECT_EQ(auth(), (json{{"user_id", "u2"}}));
}

TEST_F(SignInTest, WriteFailureIsReportedAndLeavesTheSettingsFile) {
  fs::create_directories(config_path().parent_path());
  test::write_text(config_path(), R"({"user_id":"old"})");
  // The folder for auth.json cannot be created, because the next lines put a regular file in its
  // path.
  data_.env().set("BROLT_USER_AUTH_PATH", (data_.dir() / "missing-dir-file" / "x" / "auth.json").string());
  test::write_text(data_.dir() / "missing-dir-file", "a file, not a folder");
  auto st = set_user_id("u", *protector_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().rfind("Failed to save user auth: ", 0), 0u) << st.error();
  // The old id may leave the settings only once the auth file has been written.
  EXPECT_EQ(test::read_text(config_path()), R"({"user_id":"old"})");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  // A no-break space and an ideographic space in UTF-8, so trimming has to match whole characters,
  // not single bytes.
  EXPECT_EQ(trim_white_space("\xC2\xA0 tok\xE3\x80\x80\n"), "tok");
  EXPECT_EQ(trim_white_space(" a b "), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x94"), "\xE2\x80\x94");  // an em dash is not space
  EXPECT_TRUE(is_blank(" \t\xE2\x80\x83"));
  // 0xFF never occurs in UTF-8; such text comes back unchanged.
  EXPECT_EQ(trim_white_space("\xFF x"), "\xFF x");
}

}  // namespace
}  // namespace brolt
