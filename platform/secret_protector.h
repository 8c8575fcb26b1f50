// Keeps a secret readable only by the same user on the same computer, as the
// text form stored in a file. On Linux the secret is sealed with AES-256-GCM
// under a per-user key that lives in the Secret Service when one runs (the
// desktop keyring), else in an owner-only key file in the user's data folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The stored text form ("enc1:" and base64).
  virtual Result<std::string> protect(std::string_view secret) = 0;
  virtual Result<std::string> unprotect(std::string_view stored) = 0;
};

// Whether a stored text is in the protected form (else it is clear text).
bool is_protected_text(std::string_view stored);

// The current user's protector: key in the Secret Service when a session bus
// offers one, else in user_data_dir()/auth.key.
std::unique_ptr<SecretProtector> make_user_secret_protector();

// A protector whose key lives in `key_file` (created owner-only when missing).
std::unique_ptr<SecretProtector> make_key_file_protector(fs::path key_file);

}  // namespace brolt
