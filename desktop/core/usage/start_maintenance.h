// What the desktop does to usage.db once at start, before anything reads it.
#pragma once

namespace brolt {

class Clock;

// usage_db_maintenance at the clock's now with the service's retention pass
// (the reset day from config.json). Never fails.
void run_desktop_start_maintenance(Clock& clock);

// Runs the maintenance on a thread of its own, so the windows do not wait
// for it, then brings the usage roll-up up to date for the first refresh.
void start_desktop_maintenance_in_background();

// Returns once a maintenance started in the background has finished (at once
// when none is running): usage sums must not count rows it is removing.
void wait_for_start_maintenance();

}  // namespace brolt
