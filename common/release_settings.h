// Where releases come from and the key they are signed with. Both are
// settings: the desktop's updater and the service's installer step read the
// same values.
#pragma once

#include <string>

namespace brolt {

// The release manifest: $BROLT_RELEASE_MANIFEST_URL, else latest.json in the
// hosted backend's public release bucket.
std::string release_manifest_url();

// The update-signing public key (Base64 of the two-line minisign key file):
// $BROLT_RELEASE_PUBKEY, else the key built in (BROLT_RELEASE_PUBKEY at build
// time; empty when the build names none, and then no update is accepted).
std::string release_public_key();

// Extra CA certificates for the release host ($BROLT_RELEASE_CA_FILE), for
// test servers; empty means the system's.
std::string release_ca_file();

}  // namespace brolt
