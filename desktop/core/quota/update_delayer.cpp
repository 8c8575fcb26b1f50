/*
 * Works out where the billing cycle stands and turns that into the delayer's status, its wording
 * and the verdict on lifting a pause. The status and the unpause both get their figures from
 * current_cycle_usage and hand the bytes left and days left to cycle_stage. The switch goes
 * another way: it edits the settings file and, when turned off, clears the pause through the
 * registry. Settings and usage are read afresh on each call, with nothing cached here.
 */
#include "desktop/core/quota/update_delayer.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/byte_units.h"
#include "common/files.h"
#include "common/paths.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_db_access.h"
#include "platform/update_pause.h"

namespace brolt {
namespace {

// Whole days as "%.0f" prints them: an exact half goes to the even number.
std::string whole(double days) {
  // 2.5 days print as "2" and 3.5 as "4". A text too long for the buffer would be cut short, not
  // written past its end.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", days);
  return buf;
}

// Shifts the moment by the zone's offset and takes the day as if the result were UTC: 23:30 UTC
// with an offset of 3600 seconds falls on the next day. Flooring, unlike truncation, also gives
// the right day before 1970.
date::year_month_day local_date(int64_t unix, const date::time_zone* zone) {
  LocalTime t = local_time_at(unix, zone);
  return date::year_month_day{date::floor<date::days>(date::sys_seconds{std::chrono::seconds{t.unix + t.utc_offset}})};
}

const char* month_name(date::month m) {
  static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned i = static_cast<unsigned>(m);
  // A date::month can hold a number outside 1 to 12, which must not index the array.
  return i >= 1 && i <= 12 ? names[i - 1] : "???";
}

}  // namespace

Result<bool> switch_windows_update_delayer(Registry& registry, bool enabled) {
  ConfigEdit edit;
  edit.form = ConfigForm::Indented;
  edit.change = [enabled](nlohmann::json& doc, bool) {
    // Setting a key on an array, number or string would throw, so a document that is not an object
    // is left alone.
    if (doc.is_object()) doc["windows_update_delay_enabled"] = enabled;
    return true;
  };
  // The switch is saved before the pause is cleared, since the service reads it and could set the
  // pause again in between. A failed save is reported only after the clearing, so that switching
  // off still lifts the pause.
  auto saved = edit_config_file(edit);
  if (!enabled) clear_update_pause(registry);
  if (!saved) return fail(saved.error());
  return enabled;
}

// 12.25 becomes 122.5, rounds to 123 and gives 12.3.
double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

std::string month_day(int64_t unix, const date::time_zone* zone) {
  auto d = local_date(unix, zone);
  return fmt::format("{} {:02}", month_name(d.month()), static_cast<unsigned>(d.day()));
}

std::string month_day_year(int64_t unix, const date::time_zone* zone) {
  auto d = local_date(unix, zone);
  return fmt::format("{} {:02}, {:04}", month_name(d.month()), static_cast<unsigned>(d.day()),
                     static_cast<int>(d.year()));
}

Result<CycleUsage> current_cycle_usage(const Config& config, int64_t now, const date::time_zone* zone) {
  uint32_t day = cycle_day_for(config.broadband_mode, config.smart_reset_day, config.reset_day);
  CycleBounds bounds = billing_cycle_bounds(now, day, zone);
  const CycleCount count = cycle_count(entered_usage(config), bounds);
  // Without a database the entered amount stands alone. Otherwise the counted result replaces it
  // rather than being added, as cycle_used_bytes already includes that amount.
  uint64_t used = count.added;
  if (auto db = open_usage_db_readonly()) {
    auto counted = cycle_used_bytes(*db, count);
    if (!counted) return fail("Failed to query cycle usage: " + counted.error());
    used = *counted;
  } else if (usage_db_exists()) {
    // The file is there but did not open. A variable declared in an if condition lives on in its
    // else branches, so the open error can still be passed along.
    return fail(db.error());
  }
  return cycle_usage_from(bounds, now, config.quota_bytes, used);
}

std::string end_surplus_message(double remaining_gb, double remaining_days) {
  return fmt::format(
      "Leftover Quota Opportunity: {:.1f} GB remaining before reset in {} days. Updates unpaused to use expiring "
      "quota!",
      remaining_gb, whole(remaining_days));
}

std::string end_low_quota_message(double remaining_gb, double remaining_days) {
  return fmt::format(
      "Low Quota Protection: Only {:.1f} GB left before reset in {} days. Updates held to prevent throttling.",
      remaining_gb, whole(remaining_days));
}

// Both day counts are rounded, not cut: 9.6 days into a 30-day cycle reads "Day 10 of 30".
std::string mid_cycle_message(const CycleUsage& u, const date::time_zone* zone) {
  return fmt::format(
      "Holding updates during month (Day {} of {}). Brolt will check remaining quota 3 days before renewal on {}.",
      whole(u.elapsed_days), whole(u.cycle_days), month_day(u.next_reset.unix, zone));
}

const char* stage_name(CycleStage stage) {
  switch (stage) {
    case CycleStage::EndSurplus: return "end_cycle_surplus_unpaused";
    case CycleStage::EndLowQuota: return "end_cycle_low_quota_paused";
    case CycleStage::MidCycle: break;
  }
  // MidCycle breaks out to here, so a value outside the enumerators also gets a text.
  return "mid_cycle_paused";
}

Result<DelayerStatus> read_update_delayer_status(Registry& registry, Clock& clock, const date::time_zone* zone) {
  if (!zone) zone = local_zone();
  const Config config = read_config();
  const bool unlimited = config.broadband_mode == "unlimited";
  DelayerStatus s;
  s.enabled = config.windows_update_delay_enabled;
  s.pause_active = active_pause_end(registry, clock.wall()).has_value();

  // Counted before the switch is looked at, so a database that cannot be read fails the status
  // even with the delayer disabled.
  auto usage = current_cycle_usage(config, clock.unix_secs(), zone);
  if (!usage) return fail(usage.error());
  const CycleUsage& f = *usage;
  const uint64_t left = quota_left(f.quota_bytes, f.used_bytes);
  s.remaining_gb = round_tenth(in_gib(left));
  s.days_remaining = round_tenth(f.remaining_days);

  if (!s.enabled) {
    s.stage = "disabled";
    s.message = "Updates download normally (delayer disabled)";
  } else if (unlimited) {
    s.stage = "unlimited";
    s.message = "Updates download normally (unmetered connection)";
  } else if (f.quota_bytes == 0) {
    s.stage = "no_quota";
    s.message = "Monthly quota not configured yet";
  } else {
    CycleStage stage = cycle_stage(left, f.remaining_days);
    s.stage = stage_name(stage);
    s.message = stage == CycleStage::EndSurplus    ? end_surplus_message(s.remaining_gb, f.remaining_days)
                : stage == CycleStage::EndLowQuota ? end_low_quota_message(s.remaining_gb, f.remaining_days)
                                                   : mid_cycle_message(f, zone);
  }
  return s;
}

Status unpause_for_quota_burn(Registry& registry, Clock& clock, const date::time_zone* zone) {
  if (!zone) zone = local_zone();
  const Config config = read_config();
  // Only a plan that could be paused again needs the usage; otherwise the pause is cleared without
  // opening the database. A missing mode compares unequal to "unlimited" and so counts as limited.
  if (config.windows_update_delay_enabled && config.broadband_mode != "unlimited" && config.quota_bytes > 0) {
    auto usage = current_cycle_usage(config, clock.unix_secs(), zone);
    if (!usage) return fail(usage.error());
    const CycleUsage& f = *usage;
    switch (cycle_stage(quota_left(f.quota_bytes, f.used_bytes), f.remaining_days)) {
      case CycleStage::MidCycle: return fail(kUnpauseBeforeBurnWindow);
      case CycleStage::EndLowQuota: return fail(kUnpauseLowQuota);
      // The only verdict that leaves the switch and reaches the clearing below; the others return
      // with the pause untouched.
      case CycleStage::EndSurplus: break;
    }
  }
  clear_update_pause(registry);
  return {};
}

}  // namespace brolt
