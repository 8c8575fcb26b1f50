/*
 * Derives the computer's hardware identifier by hashing a salt with its machine id, and picks the
 * name it is shown under. The same salt and machine id always give the same identifier, so a
 * change to the salt, the trimming or the fallback text changes identifiers already handed out.
 */
#include "desktop/core/settings/device_identity.h"

#include <openssl/evp.h>

#include <iostream>

#include "common/paths.h"
#include "common/text.h"
#include "platform/machine_identity.h"

namespace brolt {

std::string compute_hardware_id(std::string_view salt, const std::optional<std::string>& machine_guid) {
  std::string guid = machine_guid ? *machine_guid : std::string(kMachineGuidFallback);
  // Trimmed so that a line break at the end of the id does not change the digest.
  std::string input = std::string(salt) + trim_white_space(guid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string compute_hardware_id() {
  auto guid = read_machine_guid();
  // Every computer without a readable id shares this identifier; say so.
  if (!guid) std::cerr << "[DEVICE] Machine id unreadable; using the shared fallback hardware identifier" << std::endl;
  return compute_hardware_id(kHardwareIdSalt, guid);
}

std::string device_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  if (auto v = computer_name()) return *v;
  return "Windows PC";
}

}  // namespace brolt
