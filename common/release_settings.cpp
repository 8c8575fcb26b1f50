/*
 * Looks up where releases come from and what verifies them; a configured value wins over the
 * fallback.
 */
#include "common/release_settings.h"
#include "common/settings_table.h"

#include "common/backend_client.h"
#include "common/paths.h"

#ifndef BROLT_RELEASE_PUBKEY
#define BROLT_RELEASE_PUBKEY ""
#endif

namespace brolt {

// The backend's base URL is read only when no manifest URL is set.
std::string release_manifest_url() {
  if (auto v = setting_value(Setting::ReleaseManifestUrl)) return *v;
  return backend_settings().base_url + "/storage/v1/object/public/desktop-releases/latest.json";
}

std::string release_public_key() {
  if (auto v = setting_value(Setting::ReleasePubkey)) return *v;
  return BROLT_RELEASE_PUBKEY;
}

std::string release_ca_file() { return setting_text(Setting::ReleaseCaFile); }

}  // namespace brolt
