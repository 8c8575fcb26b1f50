// Answers from the outside services the programs call: the hosted backend's
// geolocation and outage-report answers, the release manifest and the
// end-of-life list. Each is read, and what is built from it written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/geo_connection.h"
#include "common/received_records.h"
#include "common/speed_submission.h"
#include "desktop/core/service_control/self_update.h"
#include "fuzz/fuzz_support.h"
#include "service/eol_check.h"
#include "service/outage_reports.h"

using namespace brolt;

namespace {

void geolocation(std::string_view body) {
  auto geo = read_geo_connection_info_text(body);
  if (!geo) return;
  (void)is_vpn_provider(*geo);
  fuzz::expect_json(build_speed_test_submission({95, 20, 12, 3, "Normal"}, {}, *geo, "Wi-Fi", "d"),
                    "the speed-test submission");
  // The text reader and the argument reader read one record by the same rules.
  if (auto doc = parse_json(body)) {
    auto same = read_geo_connection_info(*doc);
    if (!same) fuzz::finding("the argument reader refuses what the text reader took", same.error());
    auto fields = [](const GeoConnectionInfo& g) {
      return std::tie(g.ip, g.isp, g.org, g.city, g.region, g.country, g.countryCode, g.mobile, g.proxy, g.hosting,
                      g.as);
    };
    if (fields(*same) != fields(*geo)) fuzz::finding("the two readers read the record differently", body);
  }
}

void outage_report(std::string_view body) {
  ReportOutcome outcome = classify_report_response(HttpResponse{200, std::string(body), {}});
  fuzz::expect_json(build_outage_retract_request("d", outcome.report_id, "resolved"), "the retraction");
}

void release_manifest_answer(std::string_view body) {
  auto manifest = release_manifest(body);
  if (!manifest) return;
  auto offer = offer_from_manifest(*manifest, "1.0.0", "linux-x86_64");
  if (!offer || !*offer) return;
  UpdateInfo info{"1.0.0", (*offer)->version, true, (*offer)->notes, (*offer)->pub_date};
  fuzz::expect_json(update_info_json(info).text, "UpdateInfo");
}

void end_of_life_list(std::string_view body) {
  auto cycles = parse_windows_cycles(body);
  if (!cycles) return;
  for (const auto& cycle : *cycles) (void)eol_value_text(cycle.eol);
  (void)match_windows_cycle(*cycles, LocalWindowsVersion{"23H2", "22631", 2861, "Professional", 11});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  geolocation(body);
  outage_report(body);
  release_manifest_answer(body);
  end_of_life_list(body);
  return 0;
}
