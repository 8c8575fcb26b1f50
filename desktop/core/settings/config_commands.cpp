/*
 * Registers the commands for the configuration and for test mode. The configuration is fetched on
 * each call and passed through config_as_shown with the current time and local zone, so the answer
 * can follow both.
 */
#include "common/clock.h"
#include "common/local_zone.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/settings/settings_file.h"

namespace brolt {

namespace {

constexpr const char* kNoTestMode = "Test Mode is not compiled into this build.";

}  // namespace

void install_config_commands(CommandRegistry& registry) {
  registry.set_body("get_brolt_config", [](const CommandCall&) -> Result<JsonText> {
    return to_json(config_as_shown(read_config(), real_clock().unix_secs(), local_zone()));
  });

  // This build has no test mode; the pages still get a defined answer.
  registry.set_body("get_test_mode_status",
                    [](const CommandCall&) -> Result<JsonText> { return JsonText::boolean(false); });
  for (const char* name :
       {"get_test_mode_overrides", "set_test_mode_overrides", "reset_test_mode_overrides", "get_test_mode_mock_url"}) {
    // The body captures nothing, so it keeps no hold on the loop's name; all four commands fail
    // with the same message.
    registry.set_body(name, [](const CommandCall&) -> Result<JsonText> { return fail(kNoTestMode); });
  }
}

}  // namespace brolt
