// config.json, which every account in the users group may write: the one
// read both programs make of it, then every reader of its text, and the
// bodies the service builds from what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/config_file.h"
#include "common/speed_submission.h"
#include "desktop/core/settings/settings_file.h"
#include "fuzz/fuzz_support.h"
#include "service/outage_reports.h"
#include "service/report_location.h"
#include "service/service_config.h"
#include "service/submission.h"

namespace brolt {
namespace {

// The readers of the file's text. A shared reader that replaces them is
// called from here instead.
void read_config_text(std::string_view text) {
  (void)parse_service_config(text);
  fuzz::expect_json(to_json(config_from_document(parse_config_text(text).value_or(nullptr))).text, "Config");

  SubmissionContext context = parse_submission_context(text);
  fuzz::expect_json(build_speed_test_submission({95, 20, 12, 3, "Normal"}, context, std::nullopt, "Wi-Fi", "d"),
                    "the speed-test submission");
  ReportLocation at = report_location_from(text);
  fuzz::expect_json(build_outage_report_request("d", "Total Blackout",
                                                ReportPlace{at.isp, at.city, at.district, at.country, at.trust_token}),
                    "the outage report");
}

}  // namespace
}  // namespace brolt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brolt;
  fuzz::scratch();
  fuzz::write_whole(config_path(), std::string_view(reinterpret_cast<const char*>(data), size));
  ConfigFileRead got = read_config_file();
  if (got.state == ConfigFileRead::State::Text) read_config_text(got.text);
  return 0;
}
