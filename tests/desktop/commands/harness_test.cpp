#include <set>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(DispatchHarness, AnswersEachRequestLineByItsId) {
  test::DataDirFixture data;
  test::write_text(config_path(), R"({"quota_bytes":1073741824,"reset_day":5})");
  const fs::path harness = fs::path(BROLT_SERVICE_BIN).parent_path() / "brolt-dispatch-harness";
  const fs::path input = data.dir() / "requests.txt";
  test::write_text(input,
                   "{\"id\":1,\"command\":\"get_brolt_config\"}\n"
                   "{\"id\":\"b\",\"command\":\"set_autostart\",\"window\":\"popup\",\"args\":{\"enabled\":true}}\n"
                   "{\"id\":3,\"command\":\"nope_not_a_command\"}\n"
                   "\n"
                   "not json\n"
                   "{\"id\":4,\"command\":\"dismiss_outage_notification\",\"args\":{\"notificationId\":\"1\"}}\n");
  test::ChildProcess child({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", harness.string(), input.string()}, {}, data.dir());
  ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();

  std::set<std::string> lines;
  std::string out = child.out();
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.insert(out.substr(pos, nl - pos));
  }
  const std::set<std::string> expected{
      R"({"id":1,"ok":true,"value":{"quota_bytes":1073741824,"quota_gb":1.0,"reset_day":5,"telemetry_opt_in":true,)"
      R"("broadband_mode":null,"quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,)"
      R"("windows_update_delay_enabled":true}})",
      R"({"id":"b","ok":false,"error":"Access denied: command not permitted from window 'popup'"})",
      R"({"id":3,"ok":false,"error":"Command nope_not_a_command not found"})",
      R"({"id":null,"ok":false,"error":"bad request: expected an object with a string \"command\""})",
      R"({"id":4,"ok":false,"error":"invalid args `notificationId` for command `dismiss_outage_notification`: )"
      R"(invalid type: string \"1\", expected i64"})",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace brolt
