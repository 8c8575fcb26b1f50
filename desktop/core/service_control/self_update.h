// Checking for a signed release and staging it for the service to install:
// the release manifest (version, notes, pub_date, per-platform url and
// signature), a semantic-version comparison, the download checked with the
// minisign key, and the atomic hand-off files in the updates folder.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/paths.h"
#include "common/result.h"

namespace brolt {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;   // Base64 of the minisign public key file
  std::string ca_file;  // extra trust anchor; empty: the system's
  std::string current_version;
  std::string platform_key = "linux-x86_64";
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{600'000};
};

// The release manifest URL and key from the settings, and this build's version.
UpdaterSettings updater_settings();

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // already in the written form
  std::string url;
  std::string signature;  // as the manifest gives it
};

class Updater {
 public:
  // Errors: "Updater does not have any endpoints set." and, for an endpoint
  // that is not https, "The configured updater endpoint must use a secure
  // protocol like `https`."
  static Result<Updater> build(UpdaterSettings settings);

  // nullopt when nothing newer is offered.
  Result<std::optional<UpdateOffer>> check() const;
  // The installer's bytes once their signature checked out.
  Result<std::string> download(const UpdateOffer& offer) const;

 private:
  explicit Updater(UpdaterSettings s) : settings_(std::move(s)) {}
  UpdaterSettings settings_;
};

// The release manifest in an update endpoint's answer: a JSON object with a
// string "version"; nothing otherwise.
std::optional<nlohmann::json> release_manifest(std::string_view body);
// What the manifest offers beyond `current_version` for `platform_key`:
// nothing when it is not newer, an error when it names no installer.
Result<std::optional<UpdateOffer>> offer_from_manifest(const nlohmann::json& manifest, std::string_view current_version,
                                                       const std::string& platform_key);

// -1, 0, 1; nullopt when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// An RFC 3339 date in its own offset as "2025-06-01 9:05:30.25 +02:00:00".
std::optional<std::string> format_pub_date(std::string_view rfc3339);

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool has_update = false;
  std::optional<std::string> release_notes;
  std::optional<std::string> pub_date;
};
JsonText update_info_json(const UpdateInfo& info);

Result<UpdateInfo> check_for_app_updates(const UpdaterSettings& settings);

struct StagingHooks {
  fs::path updates = updates_dir();
  std::function<void(const std::string& line)> print;  // standard output by default
  std::function<void()> exit_process;                  // std::exit(0) by default
};

// false when nothing is offered; otherwise stages the verified installer and
// ends the program (in tests, `exit_process` returns and the answer is true).
Result<bool> stage_verified_update(const UpdaterSettings& settings, const StagingHooks& hooks = {});

}  // namespace brolt
