// What the desktop does to usage.db once at start, before anything reads it.
#pragma once

namespace brolt {

class Clock;

// The upkeep at the clock's now with the service's retention pass (the reset
// day from config.json), then the trim's batches. Never fails.
void run_desktop_start_maintenance(Clock& clock);

// Runs the upkeep on a thread of its own, so the windows do not wait for
// it, brings the usage roll-up up to date for the first refresh, then trims
// in batches beside whatever reads and writes meanwhile.
void start_desktop_maintenance_in_background();

// Returns once the upkeep started in the background has finished (at once
// when none is running): the index and column it ensures are in place.
void wait_for_start_maintenance();

}  // namespace brolt
