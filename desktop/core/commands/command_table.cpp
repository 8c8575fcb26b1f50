/*
 * Lists the commands a page may call and finds them by exact name. The rows and the argument
 * arrays they point at are constexpr data that lasts for the whole run, so callers may hold a
 * CommandSpec by pointer or reference. The dispatcher takes a row from find_command, has its
 * arguments read in the array's order, then goes by the row's flags for the window check and the
 * choice of pool. The registry stores bodies by row position. A new command needs its arguments, a
 * row at its sorted place and a name length within find_command's bounds.
 */
#include "desktop/core/commands/command_table.h"

#include <algorithm>

namespace brolt {

namespace {

// With nothing to read, read_command_args returns an empty set, so whatever keys the page sends
// are ignored, not rejected.
constexpr std::span<const ArgSpec> kNoArgs{};
// In these arrays a third value of true marks an argument optional; without it, a missing key ends
// the call. The order matters when several are wrong: preset is read first, so a call with both
// values wrong is rejected for preset and isUnlimited is not looked at.
constexpr ArgSpec k_apply_optimizer_preset[] = {{"preset", ArgType::String}, {"isUnlimited", ArgType::Bool, true}};
// A missing list and a null one both reach the body as std::nullopt.
constexpr ArgSpec k_apply_system_dns[] = {{"servers", ArgType::StringList, true}};
constexpr ArgSpec k_check_speed_bottleneck[] = {{"downloadMbps", ArgType::Number}};
// Signed, so the body has to ask for std::int64_t: get matches the stored type exactly and throws
// for std::uint64_t.
constexpr ArgSpec k_dismiss_outage_notification[] = {{"notificationId", ArgType::I64}};
// Just the tier is required. An empty args object is rejected with a text ending in "command
// generate_my_speed_report missing required key selectedTierMbps".
constexpr ArgSpec k_generate_my_speed_report[] = {{"selectedTierMbps", ArgType::U32},
                                                  {"planName", ArgType::String, true},
                                                  {"isp", ArgType::String, true},
                                                  {"district", ArgType::String, true},
                                                  {"city", ArgType::String, true}};
// The table holds no defaults: without daysBack the body receives std::nullopt and has to choose a
// value itself.
constexpr ArgSpec k_get_daily_device_usage_rollup[] = {{"daysBack", ArgType::U32, true}};
constexpr ArgSpec k_get_latency_history[] = {{"limit", ArgType::U32, true}};
constexpr ArgSpec k_get_network_usage_totals[] = {{"timeframe", ArgType::String, true}};
constexpr ArgSpec k_get_speed_test_history[] = {{"limit", ArgType::U32, true}};
constexpr ArgSpec k_get_test_mode_mock_url[] = {{"endpoint", ArgType::String}};
// This window is a string sent by the page, separate from CommandCall::window, the caller's label
// taken from the native side.
constexpr ArgSpec k_hide_window[] = {{"window", ArgType::String, true}};
constexpr ArgSpec k_minimize_window[] = {{"window", ArgType::String, true}};
constexpr ArgSpec k_open_dashboard[] = {{"tab", ArgType::String, true}};
constexpr ArgSpec k_open_dashboard_window[] = {{"tab", ArgType::String, true}};
constexpr ArgSpec k_probe_dns_latency[] = {{"url", ArgType::String}};
constexpr ArgSpec k_probe_download_url[] = {{"url", ArgType::String}};
constexpr ArgSpec k_probe_endpoint_latency[] = {{"url", ArgType::String}};
// The body must use opt<std::uint64_t>. With opt<std::uint32_t> it would work while the key is
// absent and throw std::logic_error once the page sends a value.
constexpr ArgSpec k_read_service_log_tail[] = {{"maxLines", ArgType::U64, true}};
// Read as plain text; whether it is a valid time is not checked at this stage.
constexpr ArgSpec k_record_beta_consent[] = {{"timestamp", ArgType::String}};
constexpr ArgSpec k_save_broadband_mode[] = {{"mode", ArgType::String}};
// quotaGb is a double and can carry a fraction such as 1.5. resetDay is limited just by the 32-bit
// maximum, so 45 passes this stage as well as 5.
constexpr ArgSpec k_save_brolt_config[] = {{"quotaGb", ArgType::Number}, {"resetDay", ArgType::U32}};
// With all four optional, an empty args object is a valid call. The body cannot tell a key sent as
// null from one left out.
constexpr ArgSpec k_save_location_and_isp[] = {{"district", ArgType::String, true},
                                               {"isp", ArgType::String, true},
                                               {"city", ArgType::String, true},
                                               {"country", ArgType::String, true}};
// isUnlimited alone makes a complete call. The table cannot tie fields together: isUnlimited false
// without quotaGb also passes, and the body then sees quotaGb as std::nullopt.
constexpr ArgSpec k_save_quota_plan[] = {{"isUnlimited", ArgType::Bool},
                                         {"quotaGb", ArgType::Number, true},
                                         {"resetDay", ArgType::U32, true},
                                         {"startingUsedGb", ArgType::Number, true}};
// Null counts as absent, so the page may send the key even when it has no token.
constexpr ArgSpec k_save_trust_token[] = {{"token", ArgType::String, true}};
constexpr ArgSpec k_set_autostart[] = {{"enabled", ArgType::Bool}};
constexpr ArgSpec k_set_download_directory[] = {{"path", ArgType::String}};
constexpr ArgSpec k_set_gaming_mode[] = {{"enabled", ArgType::Bool}};
constexpr ArgSpec k_set_metered_connection_mode[] = {{"enabled", ArgType::Bool}};
constexpr ArgSpec k_set_shield_autostart[] = {{"enabled", ArgType::Bool}, {"profileId", ArgType::String, true}};
constexpr ArgSpec k_set_shield_watchdog[] = {{"enabled", ArgType::Bool}};
constexpr ArgSpec k_set_telemetry_opt_in[] = {{"enabled", ArgType::Bool}};
// The key is required, so a null is not skipped but handed to read_test_mode_overrides, whose
// error would become the end of the page's text.
constexpr ArgSpec k_set_test_mode_overrides[] = {{"overrides", ArgType::TestModeOverrides}};
constexpr ArgSpec k_set_user_id[] = {{"userId", ArgType::String, true}};
constexpr ArgSpec k_set_windows_update_delayer_mode[] = {{"enabled", ArgType::Bool}};
constexpr ArgSpec k_show_item_in_folder[] = {{"path", ArgType::String}};
// connections is another std::uint64_t for the body to ask for; no upper count is set here.
constexpr ArgSpec k_start_segmented_download[] = {
    {"url", ArgType::String}, {"filename", ArgType::String, true}, {"connections", ArgType::U64, true}};
// Optional here but required in k_switch_shield_profile: a start may come without a profile, a
// switch may not.
constexpr ArgSpec k_start_shield_addon[] = {{"profileId", ArgType::String, true}};
// If result fails, geoInfo is not read. A null geoInfo is stored as absent without calling its
// reader.
constexpr ArgSpec k_submit_manual_speed_test_result_cmd[] = {{"result", ArgType::BenchmarkResult},
                                                             {"geoInfo", ArgType::GeoConnectionInfo, true}};
constexpr ArgSpec k_switch_shield_profile[] = {{"profileId", ArgType::String}};
constexpr ArgSpec k_sync_smart_quota_renewal[] = {{"renewalDate", ArgType::String, true}};
constexpr ArgSpec k_toggle_window_expanded[] = {{"expanded", ArgType::Bool}};

// name, arguments in reading order, window check, application handle, blocking pool.
constexpr CommandSpec kCommands[] = {
    {"apply_optimizer_preset", k_apply_optimizer_preset, false, false, false},
    {"apply_system_dns", k_apply_system_dns, false, false, false},
    {"autotune_shield_addon", kNoArgs, false, false, true},
    {"cancel_segmented_download", kNoArgs, true, false, false},
    {"check_desktop_beta_signals", kNoArgs, false, false, false},
    {"check_for_app_updates", kNoArgs, true, true, false},
    {"check_network_helper", kNoArgs, false, false, false},
    {"check_speed_bottleneck", k_check_speed_bottleneck, false, false, false},
    {"clear_downloader_state", kNoArgs, true, false, false},
    {"dismiss_outage_notification", k_dismiss_outage_notification, false, false, false},
    {"generate_my_speed_report", k_generate_my_speed_report, false, true, false},
    {"get_anonymous_device_id", kNoArgs, true, false, false},
    {"get_app_version", kNoArgs, false, false, false},
    {"get_autostart_status", kNoArgs, false, false, false},
    {"get_beta_consent_status", kNoArgs, false, false, false},
    {"get_brolt_config", kNoArgs, false, false, false},
    {"get_connection_medium", kNoArgs, false, false, false},
    {"get_connection_meta", kNoArgs, true, false, false},
    {"get_daily_device_usage_rollup", k_get_daily_device_usage_rollup, true, false, false},
    {"get_device_hardware_id_cmd", kNoArgs, true, false, false},
    {"get_device_identity", kNoArgs, true, false, false},
    {"get_download_directory", kNoArgs, false, false, false},
    {"get_downloader_history", kNoArgs, false, false, false},
    {"get_downloader_state", kNoArgs, false, false, false},
    {"get_downloader_stats", kNoArgs, false, false, false},
    {"get_gaming_mode", kNoArgs, false, false, false},
    {"get_latency_history", k_get_latency_history, false, false, false},
    {"get_latest_outage_notification", kNoArgs, false, false, false},
    {"get_metered_connection_status", kNoArgs, false, false, false},
    {"get_network_adapter_details", kNoArgs, false, false, false},
    {"get_network_usage_totals", k_get_network_usage_totals, true, false, false},
    {"get_optimizer_audit", kNoArgs, false, false, false},
    {"get_optimizer_restore_info", kNoArgs, false, false, false},
    {"get_outage_detector_status", kNoArgs, false, false, false},
    {"get_quota_and_pause_status", kNoArgs, false, true, false},
    {"get_service_status", kNoArgs, false, false, false},
    {"get_shield_addon_status", kNoArgs, false, false, false},
    {"get_shield_autostart_status", kNoArgs, false, false, false},
    {"get_speed_test_history", k_get_speed_test_history, false, false, false},
    {"get_system_dns_info", kNoArgs, false, false, false},
    {"get_telemetry_opt_in", kNoArgs, false, false, false},
    {"get_test_mode_mock_url", k_get_test_mode_mock_url, false, false, false},
    {"get_test_mode_overrides", kNoArgs, true, false, false},
    {"get_test_mode_status", kNoArgs, false, false, false},
    {"get_time_format", kNoArgs, false, false, false},
    {"get_trust_token", kNoArgs, true, false, false},
    {"get_windows_update_delayer_status", kNoArgs, true, false, false},
    {"hide_window", k_hide_window, false, true, false},
    {"install_brolt_service", kNoArgs, false, false, false},
    {"install_shield_addon", kNoArgs, false, false, false},
    {"launch_uninstaller", kNoArgs, false, false, false},
    {"minimize_window", k_minimize_window, false, true, false},
    {"open_dashboard", k_open_dashboard, false, true, false},
    {"open_dashboard_window", k_open_dashboard_window, false, true, false},
    {"open_shield_folder", kNoArgs, false, false, false},
    {"pick_download_directory", kNoArgs, true, false, false},
    {"probe_dns_latency", k_probe_dns_latency, false, false, false},
    {"probe_download_url", k_probe_download_url, false, false, false},
    {"probe_endpoint_latency", k_probe_endpoint_latency, false, false, false},
    {"read_service_log_tail", k_read_service_log_tail, true, false, false},
    {"record_beta_consent", k_record_beta_consent, true, false, false},
    {"reset_test_mode_overrides", kNoArgs, true, false, false},
    {"restart_app", kNoArgs, true, true, false},
    {"restart_brolt_service", kNoArgs, false, false, false},
    {"restart_shield_addon", kNoArgs, false, false, false},
    {"revert_optimizer_preset", kNoArgs, false, false, false},
    {"save_broadband_mode", k_save_broadband_mode, true, false, false},
    {"save_brolt_config", k_save_brolt_config, true, false, false},
    {"save_location_and_isp", k_save_location_and_isp, true, false, false},
    {"save_quota_plan", k_save_quota_plan, true, false, false},
    {"save_trust_token", k_save_trust_token, true, false, false},
    {"set_autostart", k_set_autostart, true, false, false},
    {"set_download_directory", k_set_download_directory, true, false, false},
    {"set_gaming_mode", k_set_gaming_mode, false, false, false},
    {"set_metered_connection_mode", k_set_metered_connection_mode, true, false, false},
    {"set_shield_autostart", k_set_shield_autostart, false, false, true},
    {"set_shield_watchdog", k_set_shield_watchdog, false, false, false},
    {"set_telemetry_opt_in", k_set_telemetry_opt_in, true, false, false},
    {"set_test_mode_overrides", k_set_test_mode_overrides, true, false, false},
    {"set_user_id", k_set_user_id, true, false, false},
    {"set_windows_update_delayer_mode", k_set_windows_update_delayer_mode, true, false, false},
    {"show_item_in_folder", k_show_item_in_folder, false, false, false},
    {"stage_verified_update", kNoArgs, true, true, false},
    {"start_brolt_service", kNoArgs, false, false, false},
    {"start_segmented_download", k_start_segmented_download, true, false, false},
    {"start_shield_addon", k_start_shield_addon, false, false, false},
    {"stop_brolt_service", kNoArgs, false, false, false},
    {"stop_shield_addon", kNoArgs, false, false, false},
    {"submit_manual_speed_test_result_cmd", k_submit_manual_speed_test_result_cmd, true, false, false},
    {"switch_shield_profile", k_switch_shield_profile, false, false, false},
    {"sync_smart_quota_renewal", k_sync_smart_quota_renewal, true, false, false},
    {"test_shield_probe", kNoArgs, false, false, false},
    {"toggle_window_expanded", k_toggle_window_expanded, false, true, false},
    {"trigger_manual_speed_test", kNoArgs, false, false, true},
    {"uninstall_brolt_service", kNoArgs, false, false, false},
    {"unpause_windows_updates", kNoArgs, true, false, false},
};

}  // namespace

// The span views the one static array. The registry subtracts its data() from a spec's address, so
// it must go on returning that same array, not a copy.
std::span<const CommandSpec> command_table() { return kCommands; }

// Binary search by name, which relies on kCommands being in ascending byte order. The underscore
// sorts before lower-case letters, so get_download_directory stands before get_downloader_history.
// A row out of place may not be found: dispatch would answer "not found" and set_body would throw.
const CommandSpec* find_command(std::string_view name) {
  // The bounds are the shortest and longest names in the table: restart_app has 11 characters,
  // submit_manual_speed_test_result_cmd has 35. A command with a name outside them needs the
  // bounds widened, or it is refused before the search.
  if (name.size() < 11 || name.size() > 35) return nullptr;
  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first name not less than the one sought, which may be another command:
  // get_time_formats lands on get_trust_token and is refused by the comparison. A name beyond the
  // last row gives the end, so that test comes before the dereference.
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return &*it;
}

}  // namespace brolt
