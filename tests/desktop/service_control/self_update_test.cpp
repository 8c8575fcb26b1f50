// The desktop's update check and staging against a loopback HTTPS release
// host with a test key, and the staged files checked by the service side.
#include <gtest/gtest.h>

#include "common/minisign.h"
#include "common/service_log.h"
#include "desktop/core/service_control/self_update.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/fake_user_sessions.h"
#include "service/update_installer.h"
#include "testing/servers/release_server.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(UpdateVersions, SemanticOrderAndDates) {
  EXPECT_EQ(compare_versions("1.0.1", "1.0.0"), 1);
  EXPECT_EQ(compare_versions("1.0.0", "1.0.0"), 0);
  EXPECT_EQ(compare_versions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(compare_versions("v2.0.0", "1.0.0"), 1);
  EXPECT_EQ(compare_versions("1.0.0-beta.2", "1.0.0"), -1);
  EXPECT_EQ(compare_versions("1.0.0-beta.11", "1.0.0-beta.2"), 1);
  EXPECT_EQ(compare_versions("1.0.0-alpha", "1.0.0-1"), 1);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("01.0.0", "1.0.0"), std::nullopt);

  EXPECT_EQ(format_pub_date("2025-06-01T12:00:00Z"), "2025-06-01 12:00:00.0 +00:00:00");
  EXPECT_EQ(format_pub_date("2025-06-01T09:05:30.25+02:00"), "2025-06-01 9:05:30.25 +02:00:00");
  EXPECT_EQ(format_pub_date("2025-06-01T00:00:07.120000000-05:30"), "2025-06-01 0:00:07.12 -05:30:00");
  EXPECT_EQ(format_pub_date("2025-06-01T12:00:00-00:00"), "2025-06-01 12:00:00.0 +00:00:00");
  EXPECT_EQ(format_pub_date("2025-13-01T12:00:00Z"), std::nullopt);
  EXPECT_EQ(format_pub_date("yesterday"), std::nullopt);
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ReleaseServer server{dir.path()};
  test::MinisignSigner signer;
  const std::string payload = std::string(300000, 'p') + "end";
  std::vector<std::string> printed;
  int exits = 0;

  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoints = {server.base_url() + "/latest.json"};
    s.pubkey = signer.public_key_setting();
    s.ca_file = server.ca_file().string();
    s.current_version = "1.0.0";
    return s;
  }
  StagingHooks hooks() {
    return StagingHooks{dir / "updates", [this](const std::string& l) { printed.push_back(l); }, [this] { exits++; }};
  }
  std::string manifest(const std::string& version, const std::string& signature, const std::string& extra = "") {
    server.add_file("/files/brolt-setup", payload);
    return R"({"version":")" + version + R"(",)" + extra + R"("platforms":{"linux-x86_64":{"url":")" +
           server.base_url() + R"(/files/brolt-setup","signature":")" + signature + R"("}}})";
  }
};

TEST_F(SelfUpdateTest, NothingNewerMeansNoUpdateAndNothingWritten) {
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{{200, manifest("1.0.0", "x")}, {204, ""}}) {
    server.set_manifest(status, body);
    auto info = check_for_app_updates(settings());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(
        update_info_json(*info).text,
        R"({"current_version":"1.0.0","latest_version":"1.0.0","has_update":false,"release_notes":null,"pub_date":null})");
    auto staged = stage_verified_update(settings(), hooks());
    ASSERT_TRUE(staged);
    EXPECT_FALSE(*staged);
    EXPECT_EQ(printed.back(), "[UPDATER] Update check completed: app is up-to-date.");
  }
  EXPECT_FALSE(fs::exists(dir / "updates"));
  EXPECT_EQ(exits, 0);
}

TEST_F(SelfUpdateTest, AnOfferIsReportedWithItsNotesAndDate) {
  server.set_manifest(200, manifest("1.2.0", signer.sign_base64(payload),
                                    R"("notes":"Faster","pub_date":"2025-06-01T09:05:30.25+02:00",)"));
  auto info = check_for_app_updates(settings());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(
      update_info_json(*info).text,
      R"({"current_version":"1.0.0","latest_version":"1.2.0","has_update":true,"release_notes":"Faster","pub_date":"2025-06-01 9:05:30.25 +02:00:00"})");
  server.set_manifest(200, manifest("1.2.0", "sig"));
  info = check_for_app_updates(settings());
  EXPECT_EQ(
      update_info_json(*info).text,
      R"({"current_version":"1.0.0","latest_version":"1.2.0","has_update":true,"release_notes":null,"pub_date":null})");
}

TEST_F(SelfUpdateTest, CheckErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {500, "{}", "Update check failed: Could not fetch a valid release JSON from the remote"},
      {200, "not json", "Update check failed: Could not fetch a valid release JSON from the remote"},
      {200, R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "Update check failed: the `url` field was not set on the updater response"},
      {200, R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/y"}}})",
       "Update check failed: the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    server.set_manifest(c.status, c.body);
    auto info = check_for_app_updates(settings());
    ASSERT_FALSE(info) << c.body;
    EXPECT_EQ(info.error(), c.error);
  }
  auto s = settings();
  s.endpoints = {"http://127.0.0.1:1/latest.json"};
  EXPECT_EQ(check_for_app_updates(s).error(),
            "Failed to initialize updater: The configured updater endpoint must use a secure protocol like `https`.");
  s.endpoints.clear();
  EXPECT_EQ(stage_verified_update(s, hooks()).error(),
            "Failed to get updater: Updater does not have any endpoints set.");
  // A host whose certificate we do not trust is no release host.
  s = settings();
  s.ca_file.clear();
  server.set_manifest(200, manifest("2.0.0", "x"));
  EXPECT_EQ(check_for_app_updates(s).error(),
            "Update check failed: Could not fetch a valid release JSON from the remote");
}

TEST_F(SelfUpdateTest, ABadSignatureWritesNothing) {
  test::MinisignSigner other;
  struct Case {
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {other.sign_base64(payload), kSignatureOtherKey},
      {signer.sign_base64(payload + "tampered"), kSignatureFailed},
  };
  for (const auto& c : cases) {
    printed.clear();
    server.set_manifest(200, manifest("1.0.1", c.signature));
    auto staged = stage_verified_update(settings(), hooks());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Download and signature verification failed: " + c.error);
    EXPECT_EQ(printed.back(), "[UPDATER] Download and signature verification FAILED: " + c.error);
    EXPECT_FALSE(fs::exists(dir / "updates"));
    EXPECT_EQ(exits, 0);
  }
}

TEST_F(SelfUpdateTest, AVerifiedReleaseIsStagedAndTheServiceRunsIt) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  test::write_text(dir / "updates" / "pending_update.exe", "an older payload");
  for (bool prehashed : {true, false}) {
    printed.clear();
    server.set_manifest(200, manifest("1.1.0", signer.sign_base64(payload, prehashed)));
    auto staged = stage_verified_update(settings(), hooks());
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(*staged);
    EXPECT_EQ(exits, prehashed ? 1 : 2);
    EXPECT_EQ(printed,
              (std::vector<std::string>{
                  "[UPDATER] Update available: target_version=1.1.0",
                  "[UPDATER] Downloading update and verifying minisign signature...",
                  "[UPDATER] Download and minisign signature verification SUCCEEDED (payload size: 300003 bytes).",
                  "[UPDATER] Successfully staged pending_update.exe (300003 bytes) to " + (dir / "updates").string() +
                      "/. Exiting desktop for elevated brolt-service installer..."}));
    EXPECT_EQ(test::read_text(dir / "updates" / "pending_update.exe"), payload);
    // Only the two hand-off names are left: no temporary file the service could pick up.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir / "updates")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);

    // The service accepts what the desktop staged, with the same key.
    FakeClock clock;
    FakeProcessRunner runner;
    FakeUserSessions sessions;
    UpdateEnv env{
        runner, sessions, clock, signer.public_key_setting(), dir / "updates", dir / "private", "/opt/brolt/desktop",
        {}};
    pending_update_step(env);
    ASSERT_EQ(runner.calls().size(), 1u) << test::read_text(service_log_path());
    EXPECT_EQ(test::read_text(runner.calls()[0].args.at(4)), payload);
    fs::remove_all(dir / "updates");
  }
  set_service_log_echo(true);
}

}  // namespace
}  // namespace brolt
