// Prints, as one JSON object, every record the pages read from the program
// (web/src/bridge/records.ts), each written by its real writer twice: once
// with every optional value set and every list holding an item, once as the
// record starts out (optional values null, lists empty). The pages' test
// compares the interfaces' keys and value kinds with these.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "common/received_records.h"
#include "desktop/core/downloader/downloader_commands.h"
#include "desktop/core/downloader/downloader_records.h"
#include "desktop/core/network/network_records.h"
#include "desktop/core/network/optimizer_audit.h"
#include "desktop/core/network/optimizer_presets.h"
#include "desktop/core/quota/quota_records.h"
#include "desktop/core/service_control/self_update.h"
#include "desktop/core/service_control/service_control.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/settings/settings_records.h"
#include "desktop/core/shell_support/time_format.h"
#include "desktop/core/usage/usage_records.h"

namespace brolt {
namespace {

// The constructor opens the JSON object and write_samples closes it, so add may be called only
// between the two.
struct Samples {
  JsonWriter out;
  Samples() { out.begin_object(); }

  // Writes "name": [full, empty]; the position alone tells which sample is which. Both strings go
  // in raw, without quoting or escaping, so each must already be a complete JSON value.
  void add(std::string_view name, const std::string& full, const std::string& empty) {
    out.key(name).begin_array().raw(full).raw(empty).end_array();
  }
  // For records that have a to_json overload. The second sample is a value-initialized T{}, so the
  // defaults in the record's own definition decide what it shows, and T must be constructible
  // without arguments.
  template <class T>
  void add(std::string_view name, const T& full) {
    // Three arguments select the overload for two finished strings, so this does not call itself.
    add(name, to_json(full).text, to_json(T{}).text);
  }
};

// The two quota fields agree when a GB is 2^30 bytes: 150 << 30 is 161061273600. The ull suffix is
// needed because that value does not fit in a 32-bit int.
Config full_config() {
  Config c;
  c.quota_bytes = 150ull << 30;
  c.quota_gb = 150;
  c.broadband_mode = "limited";
  c.smart_reset_day = 15;
  return c;
}

// The values are matched to members by position. A member inserted or moved in the struct shifts
// those after it, and the compiler stays silent where the types still convert.
ShieldStatus full_shield_status() {
  return {true, true, "eg-we", "WE", 60, true, 2, 1700000000, "WE", "Egypt", "no route"};
}

OutageNotification full_outage_notification() {
  return {7,          "brolt_anon_x", "WE",      "Cairo", "Nasr City", "Total Blackout",
          1700000000, "10:00",        "SUCCESS", false,   "Down"};
}

// The members are set by name, so those not mentioned keep their defaults. segments and
// worker_logs get one item each because an empty list would show nothing of what an item looks
// like.
DownloadTask full_download_task() {
  DownloadTask t;
  t.id = "id";
  t.url = "https://example.com/a.zip";
  t.filename = "a.zip";
  t.dest_path = "/tmp/a.zip";
  t.eta_secs = 3.5;
  t.status = DownloadStatus::Downloading;
  t.error = "slow";
  t.segments = {{0, 0, 99, 10, 100, 10.0, 5, false}};
  t.single_conn_speed_bps = 100;
  t.est_time_saved_secs = 1.5;
  t.worker_logs = {"started"};
  return t;
}

// Also positional, with several bools in a row: swapping two of them compiles and only changes the
// sample. The inner braces make a list of one address.
NetworkOptimizerSnapshot full_snapshot() {
  return {"2025-01-01T10:00:00+02:00",
          "gaming",
          "eth0",
          {"1.1.1.1"},
          true,
          false,
          true,
          "normal",
          true,
          "cubic",
          true,
          false,
          1500};
}

// Collects every sample in memory and prints once at the end, so an exception on the way leaves
// standard output empty rather than holding half an object.
void write_samples(const std::filesystem::path& folder) {
  Samples s;
  UsageTotals totals{1, 2, 3, 4, 5, 6, 7, 8, {{"a.exe", 1, 2, 3, 50}}};
  s.add("UsageTotals", totals);
  s.add("PingSample", PingSample{1, 20, 3, 1700000000, "10:00", true});
  s.add("SpeedTestRecord", SpeedTestRecord{1, 95.5, 20, 12, 3, "Normal", 1700000000, "Jan 1", "manual-app"});
  s.add("DailyUsage", DailyUsage{"2025-01-01", 10});
  s.add("BetaSignals", BetaSignals{1, 2, 3, 4, true, true, 1.5, 2.5, 5, true, true, true});
  s.add("OutageNotification", full_outage_notification());
  s.add("Config", full_config());
  QuotaAndPauseStatus quota;
  quota.pause_end_time = "2025-01-30T00:00:00Z";
  quota.broadband_mode = "limited";
  quota.config = full_config();
  s.add("QuotaAndPauseStatus", quota);
  s.add("ConnectionMeta", ConnectionMeta{"Nasr City", "WE", "Cairo", "Egypt"});
  s.add("DeviceIdentity", DeviceIdentity{"brolt_anon_x", "host"});
  // These writers are plain functions, not to_json overloads, so both samples are made here and
  // passed as text. The bare {} is a default-constructed argument, which plays the part T{} has in
  // the template.
  s.add("ServiceStatus", service_status_json({true, true, "Active"}).text, service_status_json({}).text);
  s.add("UpdateInfo", update_info_json({"1.0.0", "1.1.0", true, "Fixes", "2025-01-01 10:00:00.0 +00:00:00"}).text,
        update_info_json({}).text);
  // time_format_json is passed without .text, unlike its neighbours, because its result already
  // serves as the string.
  s.add("TimeFormatInfo", time_format_json({true, "h:mm tt"}), time_format_json({}));
  s.add("BenchmarkResult", BenchmarkResult{95, 20, 12, 3, "Normal", true, "VPN", "Wi-Fi", 866.7, true});
  s.add("DnsLatencyResult", DnsLatencyResult{10, 8, 12, 2, true, {8, 12}});
  s.add("EndpointLatencyResult", EndpointLatencyResult{10, 8, 12, 2, {8, 12}});
  s.add("SystemDnsInfo", SystemDnsInfo{"eth0", {"1.1.1.1"}, true});
  s.add("MeteredConnectionStatus", MeteredConnectionStatus{true, "eth0", "guid", "careful", "Fixed"});
  s.add("DelayerStatus", DelayerStatus{true, true, "Holding", "Held", 12.5, 3});
  s.add("SpeedReportSummary", SpeedReportSummary{"/tmp/r.html", 3, 90, 80, 100, 90, 100});
  s.add("ShieldStatus", full_shield_status());
  // One probe is used three times: alone, inside a profile score, and inside the score of an
  // autotune result. That way the nested lists are not empty in the full samples.
  ProbeResult probe{"discord.com", "Discord", true, 12, "reset", 204};
  s.add("ShieldProbeResult", probe);
  // The first argument is the name in the output and may differ from the C++ type, as here and in
  // OptimizerRestoreInfo below. Renaming the C++ type does not change the output; changing this
  // string does.
  s.add("ShieldProfileScore", ProfileScore{"eg-we", "WE", 1, 4, 30, "partial", {probe}});
  s.add("ShieldAutotuneResult",
        AutotuneResult{"eg-we", "WE", {{"eg-we", "WE", 1, 4, 30, "partial", {probe}}}, full_shield_status()});
  OptimizerAudit audit;
  audit.adapter_name = "eth0";
  audit.link_speed_mbps = 1000;
  audit.current_dns = {"1.1.1.1"};
  audit.eee_enabled = true;
  audit.active_preset = "gaming";
  audit.last_snapshot_time = "2025-01-01T10:00:00+02:00";
  s.add("OptimizerAudit", audit);
  s.add("OptimizerApplyResult", OptimizerApplyResult{true, "gaming", {"DNS set"}, true, {{"MTU", "refused"}}});
  s.add("OptimizerRevertResult", OptimizerRevertResult{false, {"DNS restored"}, {{"MTU", "refused"}}});
  s.add("OptimizerRestoreInfo", full_snapshot());
  s.add("DownloadTask", full_download_task());
  s.add("DownloaderStats", DownloaderStats{10, 1.5, 1, 52141, true, 1700000000});
  s.add("DownloadHistoryEntry", DownloadHistoryEntry{"id", "a.zip", "https://example.com/a.zip", 100, 2.5, 40, 4, 1.5,
                                                     1700000000, "/tmp/a.zip"});
  s.add("UrlProbeResult", UrlProbeResult{"ready", "why", 100, "a.zip", 4});
  // The second sample is for a child path called "missing", which nothing here creates.
  s.add("DownloadFolder", folder_object_json(folder), folder_object_json(folder / "missing"));
  // Closes the object opened by the Samples constructor; the text is not valid JSON before this.
  std::string text = s.out.end_object().text();
  // Written by length and not as a format string, so a percent sign in a sample comes out
  // unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace
}  // namespace brolt

// temp_directory_path throws when the system's temporary folder does not exist; nothing catches
// it, so the program then ends abnormally with no output.
int main() {
  brolt::write_samples(std::filesystem::temp_directory_path());
  return 0;
}
