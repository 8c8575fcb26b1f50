// Minisign signatures (Ed25519; the "ED" form signs the BLAKE2b-512 hash of
// the file). The desktop's updater and the service's installer step share it,
// so both refuse exactly the same files.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brolt {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

inline constexpr const char* kSignatureFailed = "The signature verification failed";
inline constexpr const char* kSignatureOtherKey =
    "The signature was created with a different key than the one provided";

// A public key as the key file holds it (comment line and key line), as the
// key line alone, or as the Base64 text of the key file (the settings form).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks `message` against a signature file given as its text or as the
// Base64 text of the file (the release manifest's form). Checks the key id,
// the signature over the file (or its hash) and the trusted comment.
Status minisign_verify(const MinisignPublicKey& key, std::string_view message, std::string_view signature);

// Both of the above: the key in any accepted form.
Status minisign_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace brolt
