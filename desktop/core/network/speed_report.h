// The speed report: the service's automatic speed tests from usage.db against
// the plan speed the user pays for, as a bilingual (English and Arabic) HTML
// page in the download folder, opened with the desktop's default handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "common/result.h"
#include "desktop/core/network/network_records.h"

namespace brolt {

struct BilingualText {
  std::string english;
  std::string arabic;
};

// Names by the lower-cased provider text; unknown providers keep their own.
BilingualText provider_names(const std::optional<std::string>& isp);
// Labels of the six known tiers; any other shows the plan name, else the tier.
BilingualText plan_labels(uint32_t tier_mbps, const std::optional<std::string>& plan_name);
// "district, city", either alone, else "Local Connection".
std::string location_text(const std::optional<std::string>& district, const std::optional<std::string>& city);
// Red below 50 %, amber to 79 %, green from 80 %.
std::string_view realization_colour(uint32_t percent);

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);

struct ReportRow {
  int64_t id = 0;
  double download_mbps = 0;  // rounded to two decimals
  double upload_mbps = 0;    // rounded to two decimals; NULL counts as 0
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
  int64_t recorded_at = 0;
  std::string source;
};

struct ReportStatistics {
  uint64_t sample_count = 0;
  double avg_download_mbps = 0;
  double min_download_mbps = 0;
  double max_download_mbps = 0;
  double avg_upload_mbps = 0;
  uint64_t avg_ping_ms = 0;
  uint64_t avg_jitter_ms = 0;
  uint32_t realization_pct = 0;  // of the selected tier
  int64_t first_test_at = 0;
  int64_t last_test_at = 0;
};
// Over at least one row, against a tier above 0.
ReportStatistics report_statistics(const std::vector<ReportRow>& rows, uint32_t tier_mbps);

// "%Y-%m-%d %H:%M" in UTC, or `unrepresentable`.
std::string report_utc_time(int64_t unix_secs, std::string_view unrepresentable);

struct SpeedReportRequest {
  uint32_t selected_tier_mbps = 0;
  std::optional<std::string> plan_name;
  std::optional<std::string> isp;
  std::optional<std::string> district;
  std::optional<std::string> city;
};

// The whole page for these rows; `compiled_at` is the local time shown in the footer.
std::string render_speed_report(const SpeedReportRequest& request, const std::vector<ReportRow>& rows,
                                const std::string& compiled_at);

struct SpeedReportEnv {
  Clock* clock = &real_clock();
  std::function<fs::path()> folder;             // speed_report_folder() when empty
  std::function<Status(const fs::path&)> open;  // file_opener() when empty
};

Result<SpeedReportSummary> generate_my_speed_report(const SpeedReportRequest& request, const SpeedReportEnv& env = {});

}  // namespace brolt
