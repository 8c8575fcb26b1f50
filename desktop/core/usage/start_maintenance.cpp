#include "desktop/core/usage/start_maintenance.h"

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_db_access.h"

namespace brolt {

void run_desktop_start_maintenance() {
  int64_t now = real_clock().unix_secs();
  Config c = read_config();
  uint32_t day = cycle_day_for(c.broadband_mode, c.smart_reset_day, c.reset_day);
  usage_db_maintenance(now, billing_cycle_bounds(now, day, local_zone()).start.unix);
}

}  // namespace brolt
