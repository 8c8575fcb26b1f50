// The outage cycle as the service runs it: real probes and the backend
// stand-in over loopback, a fake interface table.
#include <gtest/gtest.h>

#include "common/service_log.h"
#include "platform/testing/fake_net_info.h"
#include "service/outage_detector.h"
#include "service/usage_db.h"
#include "service/usage_deltas.h"
#include "testing/servers/scripted_http_server.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;

// Three cycles run on a fake clock: the first sees the outage, the second comes 20 seconds later,
// and after it exactly one report must exist. The third finds a VPN and withdraws that report.
TEST(OutageLoopback, ConfirmedOutageIsReportedAndRetractedThroughTheBackend) {
  test::DataDirFixture dir;
  test::ScriptedHttpServer backend;
  test::ScriptedHttpServer probes;
  set_service_log_echo(false);
  dir.env().set("BROLT_BACKEND_URL", backend.base_url());
  dir.env().set("BROLT_BACKEND_ANON_KEY", "anon");
  // Three probes, of which the first two answer 503 and the last 204; this gives the 2 of 3 in the
  // expected state.
  dir.env().set("BROLT_OUTAGE_PROBE_URLS",
                probes.url("/cdn-cgi/trace") + "," + probes.url("/generate_204") + "," + probes.url("/"));
  // The token has spaces around it and no country is set; the report below must carry the trimmed
  // token and "EG".
  test::write_text(config_path(), R"({"isp":"WE","city":"Cairo","district":"Maadi","trust_token":" secret "})");
  for (const char* path : {"/cdn-cgi/trace", "/generate_204"}) probes.set_default(path, ScriptedAnswer::json("", 503));
  probes.set_default("/", ScriptedAnswer::json("", 204));
  // Answers are queued in the order of the requests: the first supplies the id that the retraction
  // has to quote.
  backend.push("/functions/v1/submit-outage", ScriptedAnswer::json(R"({"id":"rep-7"})"));
  backend.push("/functions/v1/submit-outage", ScriptedAnswer::json("{}"));

  FakeNetInfo net;
  net.set_route(2);
  net.set_row(IfRow{2, "eth0", "e1000e", kIfTypeEthernet, kTunnelNone, 0, 0});
  FakeClock clock;
  UsageDeltaMap deltas;
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db);
  OutageDetectorState state;
  OutageSettings settings;
  OutageCycleEnv env = system_outage_env(clock, net, &deltas);

  EXPECT_EQ(describe_outage_state(run_outage_cycle(*db, state, settings, env)),
            "OutageDetected { issue_type: \"Brief Disruption\", problematic_probes: 2, total_probes: 3, "
            "total_local_bytes: 0 }");
  clock.advance(20s);
  run_outage_cycle(*db, state, settings, env);
  auto reports = backend.requests_for("/functions/v1/submit-outage");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("apikey"), "anon");
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer anon");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reports[0].header("User-Agent"));
  // The device id is not known beforehand, so it is read from its file and put into the expected
  // bodies.
  const std::string device = test::read_text(device_id_path());
  // The body is compared as a whole string, so key order counts as well; the keys are in
  // alphabetical order.
  EXPECT_EQ(reports[0].body,
            R"({"city":"Cairo","country":"EG","device_id":")" + device +
                R"(","district":"Maadi","isp":"WE","issue_type":"Brief Disruption","trust_token":"secret"})");
  // The next cycle depends on this state: it holds the id of the report to withdraw.
  ASSERT_TRUE(state.last_report);
  EXPECT_EQ(state.last_report->report_id, "rep-7");
  EXPECT_EQ(test::read_text(service_log_path()).find("secret"), std::string::npos);  // the token is never logged

  // A VPN comes up two minutes later: the report is withdrawn.
  clock.advance(120s);
  // Replaces the row under the same index 2. The probes still answer as before, so the healthy
  // result below comes from the VPN and not from a recovered line.
  net.set_row(IfRow{2, "wg0", "wireguard", kIfTypeOther, kTunnelNone, 0, 0});
  EXPECT_EQ(describe_outage_state(run_outage_cycle(*db, state, settings, env)),
            "Healthy { healthy_count: 3, total_probes: 3 }");
  reports = backend.requests_for("/functions/v1/submit-outage");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(
      reports[1].body,
      R"({"action":"retract","device_id":")" + device +
          R"(","issue_type":"retract","reason":"VPN interface activated shortly after submission","report_id":"rep-7"})");
  // The withdrawal has to be recorded in the local history too, not just sent.
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM outage_reports_history WHERE response_status = 'RETRACTED'"), 1);
  set_service_log_echo(true);
}

}  // namespace
}  // namespace brolt
