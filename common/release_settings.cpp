#include "common/release_settings.h"

#include "common/backend_client.h"
#include "common/paths.h"

#ifndef BROLT_RELEASE_PUBKEY
#define BROLT_RELEASE_PUBKEY ""
#endif

namespace brolt {

std::string release_manifest_url() {
  if (auto v = env_text("BROLT_RELEASE_MANIFEST_URL"); v && !v->empty()) return *v;
  return backend_settings().base_url + "/storage/v1/object/public/desktop-releases/latest.json";
}

std::string release_public_key() {
  if (auto v = env_text("BROLT_RELEASE_PUBKEY"); v && !v->empty()) return *v;
  return BROLT_RELEASE_PUBKEY;
}

std::string release_ca_file() { return env_text("BROLT_RELEASE_CA_FILE").value_or(""); }

}  // namespace brolt
