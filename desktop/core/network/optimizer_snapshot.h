// The optimizer's restore point `optimizer_snapshot.json` in the data folder,
// and the settings member naming the preset last applied. The data folder is
// writable by other accounts, so the file is read as hostile input: no links,
// a regular file of bounded size, the strict record reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/received_records.h"
#include "common/result.h"

namespace brolt {

inline constexpr std::size_t kSnapshotSizeLimit = 64 * 1024;

// The file's metadata can be read (the apply and the revert look no further).
bool optimizer_snapshot_exists();

// Errors: "Failed to open snapshot: …", "Failed to read snapshot: …",
// "Failed to parse snapshot: …".
Result<NetworkOptimizerSnapshot> load_optimizer_snapshot_file();
// None for a missing, unreadable or unparsable file.
std::optional<NetworkOptimizerSnapshot> load_optimizer_snapshot();

enum class SnapshotWrite { Written, AlreadyThere };
// Writes the pretty form through a temporary file that is renamed into place
// only when no restore point exists, so an earlier one is never replaced.
// Error: "Failed to write snapshot file: …".
Result<SnapshotWrite> write_optimizer_snapshot(const NetworkOptimizerSnapshot& snapshot);
void delete_optimizer_snapshot();

// `active_optimizer_preset` of config.json when it is a string.
std::optional<std::string> read_active_optimizer_preset();
// Sets it (a document that is not an object becomes one) or removes it;
// failures are silent.
void write_active_optimizer_preset(const std::optional<std::string>& preset);

// The settings the presets changed since the restore point was taken
// (`optimizer_changed_settings` of config.json: "dns", "tcp_autotuning", …),
// so that a revert puts back only those. None when unknown, as for a restore
// point kept from before the list existed: the revert then puts back all.
std::optional<std::vector<std::string>> read_optimizer_changed_settings();
// Sets the list, sorted and without repeats, or removes it; failures are silent.
void write_optimizer_changed_settings(const std::optional<std::vector<std::string>>& settings);

// The local time with its UTC offset: "2025-06-11T12:36:00+03:00".
std::string local_rfc3339(WallTime t);

}  // namespace brolt
