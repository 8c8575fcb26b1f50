// What the desktop does to usage.db once at start, before anything reads it.
#pragma once

namespace brolt {

// usage_db_maintenance at the current time, keeping the current billing
// cycle's rows (its reset day from config.json). Never fails.
void run_desktop_start_maintenance();

}  // namespace brolt
