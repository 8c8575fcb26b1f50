// The optimizer's, delayer's and quota commands through the real dispatcher:
// the argument boundary, the window check, and the answers of the bodies that
// only read or write the data folder.
#include <unistd.h>

#include <ctime>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "platform/testing/recording_notifier.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using nlohmann::json;

// Stands in for the running application. Its one override hands out a notifier that keeps what it
// was asked to show, so a test can count notifications and read their titles.
class RecordingApp : public AppHandle {
 public:
  Notifier* notifier() override { return &notifier_; }
  test::RecordingNotifier notifier_;
};

class OptimizerCommands : public test::UsageDbTest {
 protected:
  // Both command sets go into one registry, so a single dispatcher serves the optimizer, the
  // delayer and the quota commands. The dispatcher gets the address of app_, which outlives it.
  OptimizerCommands() {
    auto registry = std::make_shared<CommandRegistry>();
    install_optimizer_commands(*registry);
    install_quota_commands(*registry);
    dispatcher_ = std::make_unique<CommandDispatcher>(registry, &app_);
  }
  // Turns the callback-style dispatch into a plain call: the callback fills a promise and get()
  // blocks until it does. A command that never answers would therefore hang the test. The callback
  // holds a share of the promise, so the promise lives as long as the callback may need it.
  CommandAnswer call(std::string name, json args = json::object(), std::string window = "dashboard") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    dispatcher_->dispatch({std::move(name), std::move(args), std::move(window)},
                          [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    return future.get();
  }

  // Declared before dispatcher_, so it is built first and destroyed last; the dispatcher holds a
  // pointer to it.
  RecordingApp app_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(OptimizerCommands, ArgumentsAreCheckedBeforeAnyChange) {
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // In the third case `preset` is valid, so the error has to name `isUnlimited`. The last case
  // gives a single address as text, which is not taken as a list of one.
  const std::vector<Case> cases = {
      {"apply_optimizer_preset", json::object(),
       "invalid args `preset` for command `apply_optimizer_preset`: command apply_optimizer_preset missing required "
       "key preset"},
      {"apply_optimizer_preset",
       {{"preset", 5}},
       "invalid args `preset` for command `apply_optimizer_preset`: invalid type: integer `5`, expected a string"},
      {"apply_optimizer_preset",
       {{"preset", "gaming"}, {"isUnlimited", "yes"}},
       "invalid args `isUnlimited` for command `apply_optimizer_preset`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"apply_system_dns",
       {{"servers", "1.1.1.1"}},
       "invalid args `servers` for command `apply_system_dns`: invalid type: string \"1.1.1.1\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    CommandAnswer a = call(c.name, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  // From the default window the same call writes the settings file, as the next test shows. Its
  // absence here proves that the window is refused before the body runs.
  EXPECT_EQ(call("set_windows_update_delayer_mode", {{"enabled", false}}, "widget").value,
            "Access denied: command not permitted from window 'widget'");
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(OptimizerCommands, ReadingAndSwitchingAnswers) {
  // The value is JSON text, so a missing restore point is the four letters null.
  EXPECT_EQ(call("get_optimizer_restore_info").value, "null");
  // Only four fields are set. The expected text shows how the others come out: unset optionals as
  // null, flags as false, the server list as []. It is compared as text, so field order counts
  // too.
  NetworkOptimizerSnapshot s;
  s.timestamp = "2025-06-11T12:36:00+03:00";
  s.applied_preset = "gaming";
  s.tcp_autotuning = "normal";
  ASSERT_TRUE(write_optimizer_snapshot(s));
  EXPECT_EQ(call("get_optimizer_restore_info").value,
            "{\"timestamp\":\"2025-06-11T12:36:00+03:00\",\"applied_preset\":\"gaming\",\"adapter_name\":null,"
            "\"dns_servers\":[],\"is_dhcp\":false,\"metered_connection\":false,\"delivery_optimization_p2p\":false,"
            "\"tcp_autotuning\":\"normal\",\"eee_enabled\":null,\"congestion_provider\":null,\"rss_enabled\":null,"
            "\"ecn_enabled\":null,\"mtu\":null}");

  EXPECT_EQ(call("set_windows_update_delayer_mode", {{"enabled", false}}).value, "false");
  EXPECT_EQ(json::parse(test::read_text(config_path()))["windows_update_delay_enabled"], false);
  EXPECT_EQ(json::parse(call("get_windows_update_delayer_status").value)["stage"], "disabled");
}

TEST_F(OptimizerCommands, QuotaStatusShowsItsAlertsThroughTheApplication) {
  // 950 of 1000 bytes is 95%, past the 90% mark in the expected title. Doubled braces are fmt's
  // way to write a literal one.
  test::write_text(config_path(), fmt::format(R"({{"quota_bytes": 1000, "reset_day": {}, "starting_used_bytes": 950,
                                                  "starting_used_at": {}}})",
                                              test::reset_day_away_from_today(), std::time(nullptr)));
  CommandAnswer a = call("get_quota_and_pause_status");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(json::parse(a.value)["used_bytes"], 950);
  ASSERT_EQ(app_.notifier_.shown().size(), 1u);
  EXPECT_EQ(app_.notifier_.shown()[0].first, "Brolt Quota Warning (90%)");
  // Asking again at the same usage must not warn a second time, so the count stays at one.
  call("get_quota_and_pause_status");
  EXPECT_EQ(app_.notifier_.shown().size(), 1u);
}

// Without a helper that can act, the tab learns it before it measures, and
// an apply refuses before it takes a restore point or changes anything.
TEST_F(OptimizerCommands, NoHelperRefusesBeforeAnythingIsWritten) {
  test::TempDir dir;
  const fs::path helper = dir / "brolt-netops-helper";
  // The path lies in a new temporary folder where nothing has been created yet, so the helper is
  // missing.
  data_.env().set("BROLT_NETOPS_HELPER", helper.string());
  // As root no prompt is needed; otherwise the prompt's program must be there too.
  const std::string missing = (::geteuid() == 0 ? "Failed to run PowerShell: " : "Failed to request UAC elevation: ") +
                              helper.string() + " is not installed";
  EXPECT_EQ(call("check_network_helper"), (CommandAnswer{false, missing}));
  EXPECT_EQ(call("apply_optimizer_preset", {{"preset", "auto"}}), (CommandAnswer{false, missing}));
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  EXPECT_EQ(call("get_optimizer_restore_info").value, "null");
  EXPECT_FALSE(fs::exists(config_path()));
  // Without root the prompt's program also counts, and whether that is installed depends on the
  // machine. Only root can expect success from the helper file alone.
  if (::geteuid() == 0) {
    test::write_text(helper, "#!/bin/sh\n");
    EXPECT_EQ(call("check_network_helper"), (CommandAnswer{true, "null"}));
  }
}

}  // namespace
}  // namespace brolt
