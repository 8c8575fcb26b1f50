// A minisign key pair made in the test, to sign fixture payloads.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace brolt::test {

class MinisignSigner {
 public:
  MinisignSigner();  // a fresh Ed25519 key with a random key id
  ~MinisignSigner();
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  // The two-line public key file, and its Base64 form (the settings form).
  std::string public_key_file() const;
  std::string public_key_setting() const;

  // The signature file text; `prehashed` gives the "ED" form.
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1750000000") const;
  // The Base64 of the signature file (the release manifest's form).
  std::string sign_base64(std::string_view message, bool prehashed = true) const;

  void set_key_id(const std::array<unsigned char, 8>& id) { key_id_ = id; }

 private:
  std::string raw_sign(std::string_view message) const;
  void* pkey_ = nullptr;
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_{};
};

}  // namespace brolt::test
