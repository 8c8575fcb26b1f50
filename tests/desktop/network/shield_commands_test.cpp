// The shield commands through the command boundary, against the stand-in
// add-on and loopback probe targets.
#include <gtest/gtest.h>

#include <future>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/network/shield_commands.h"
#include "desktop/core/network/shield_probe.h"
#include "testing/servers/test_certificate.h"
#include "tests/desktop/network/shield_rig.h"

namespace brolt {
namespace {

using nlohmann::json;
using test::ShieldRig;

CommandAnswer call(CommandDispatcher& d, std::string name, json args = json::object()) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  d.dispatch({std::move(name), std::move(args), "dashboard"}, [promise](CommandAnswer a) { promise->set_value(a); });
  return future.get();
}

struct Commands {
  // The factory holds the rig by reference, so the rig must be declared before this object and
  // outlive it.
  explicit Commands(ShieldRig& rig) {
    auto registry = std::make_shared<CommandRegistry>();
    install_shield_commands(*registry, [&rig] { return rig.env(); });
    dispatcher = std::make_unique<CommandDispatcher>(registry);
  }
  std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST(ShieldCommands, AnswerTheirRecords) {
  ShieldRig rig;
  rig.install();
  // Only enabling changes the task store, which is what turns the autostart status from false to
  // true further down.
  rig.addon.on_autostart([&](bool enabled, std::optional<std::string>) {
    if (enabled) rig.tasks.put({kShieldTaskName, "/x", {}});
  });
  rig.probe = [] { return std::vector<ProbeResult>{{"https://a", "A", true, 40, std::nullopt, 200}}; };
  Commands c(rig);
  auto& d = *c.dispatcher;

  // Compared as raw text, so the order of the keys and the explicit nulls are fixed too.
  EXPECT_EQ(call(d, "get_shield_addon_status").value,
            R"({"installed":true,"running":false,"active_profile":null,"active_profile_name":null,)"
            R"("uptime_seconds":0,"watchdog_enabled":true,"auto_heals_count":0,"last_auto_heal_at":null,)"
            R"("isp_detected":"Telecom Egypt","country_detected":"EG","error":null})");
  auto started = call(d, "start_shield_addon", {{"profileId", "eg-we"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(json::parse(started.value)["active_profile_name"], "Telecom Egypt / WE (Egypt)");
  // An explicit null is accepted and passed on as null; index 1 is this second start.
  EXPECT_EQ(call(d, "start_shield_addon", {{"profileId", nullptr}}).ok, true);
  EXPECT_EQ(rig.addon.requests_for("/start").at(1).body, R"({"profile":null})");
  EXPECT_EQ(json::parse(call(d, "set_shield_watchdog", {{"enabled", false}}).value)["watchdog_enabled"], false);
  EXPECT_EQ(json::parse(call(d, "stop_shield_addon").value)["running"], false);
  // Comes after the stop on purpose: a restart has to bring a stopped add-on up.
  EXPECT_EQ(json::parse(call(d, "restart_shield_addon").value)["running"], true);
  EXPECT_EQ(call(d, "get_shield_autostart_status"), (CommandAnswer{true, "false"}));
  EXPECT_EQ(call(d, "set_shield_autostart", {{"enabled", true}}), (CommandAnswer{true, "true"}));
  EXPECT_EQ(call(d, "get_shield_autostart_status"), (CommandAnswer{true, "true"}));
  EXPECT_EQ(call(d, "open_shield_folder"), (CommandAnswer{true, "null"}));
  // The path has no "select " in front: the folder itself is opened, not marked inside its parent.
  EXPECT_EQ(rig.shown(), std::vector<std::string>{rig.addon_folder().string()});
  EXPECT_EQ(call(d, "test_shield_probe").value,
            R"([{"target":"https://a","service_name":"A","reachable":true,"latency_ms":40,"error":null,)"
            R"("status_code":200}])");
  auto tuned = call(d, "autotune_shield_addon");
  ASSERT_TRUE(tuned.ok) << tuned.value;
  // The one scripted probe reaches in 40 ms, so the first candidate already wins.
  EXPECT_EQ(json::parse(tuned.value)["candidate_scores"][0]["status"], "BEST_MATCH");
}

TEST(ShieldCommands, ArgumentsAreCheckedBeforeTheAddOnIsAsked) {
  ShieldRig rig;
  Commands c(rig);
  auto& d = *c.dispatcher;
  // Switching needs a profile id, unlike starting, where a missing one becomes null.
  EXPECT_FALSE(call(d, "switch_shield_profile").ok);
  EXPECT_FALSE(call(d, "switch_shield_profile", {{"profileId", 7}}).ok);
  EXPECT_FALSE(call(d, "set_shield_watchdog", {{"enabled", "yes"}}).ok);
  EXPECT_FALSE(call(d, "set_shield_autostart", {{"profileId", "eg-we"}}).ok);
  // Covers the four refusals above: a missing or wrongly typed argument must not cause a request.
  // It has to stand before the valid start below.
  EXPECT_TRUE(rig.addon.requests().empty());
  EXPECT_EQ(call(d, "start_shield_addon", json::object()).ok, true);
  EXPECT_EQ(rig.addon.requests_for("/start").at(0).body, R"({"profile":null})");
}

// The desktop's own environment: the add-on and the probe hosts come from settings.
TEST(ShieldCommands, DesktopEnvironmentReadsTheSettings) {
  test::DataDirFixture data;
  ShieldRig rig;
  test::TestCertificate cert(rig.tmp / "ca.pem", "probe targets");
  test::ProbeTargetServer ok(cert, 200);
  test::ClosedTcpPort refusing;
  // The added slash checks that a base address ending in one still leads to the /status path
  // counted below.
  data.env().set("BROLT_SHIELD_API_URL", rig.addon.base_url() + "/");
  // One host per service, in the order of the service list: the second refuses, and the fourth
  // answers as the Discord Gateway.
  data.env().set("BROLT_SHIELD_PROBE_HOSTS", ok.host() + "," + refusing.host() + "," + ok.host() + "," + ok.host());
  data.env().set("BROLT_SHIELD_PROBE_CA_FILE", cert.ca_file().string());
  data.env().set("BROLT_SHIELD_SOURCE_DIR", (rig.tmp / "source").string());
  // rig.install() is not called, so the program stands in the source folder instead.
  test::write_text(rig.tmp / "source" / "brolt-shield", "x");

  auto registry = std::make_shared<CommandRegistry>();
  install_shield_commands(*registry);
  CommandDispatcher d(registry);
  auto status = json::parse(call(d, "get_shield_addon_status").value);
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["isp_detected"], "Telecom Egypt");
  // One status command costs one request.
  EXPECT_EQ(rig.addon.requests_for("/status").size(), 1u);

  auto probes = json::parse(call(d, "test_shield_probe").value);
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0]["target"], "https://" + ok.host());
  EXPECT_EQ(probes[0]["status_code"], 200);
  EXPECT_EQ(probes[1]["error"], "Middlebox injected TCP RST");
  EXPECT_EQ(probes[3]["service_name"], "Discord Gateway");
}

}  // namespace
}  // namespace brolt
