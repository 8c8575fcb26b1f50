/*
 * Makes minisign key pairs, public key files and signature files in memory with OpenSSL's Ed25519.
 * The constructor fixes the key and a random id; the file builders read the id at the time of the
 * call, so set_key_id() between two calls gives a key file and a signature that name different
 * keys. sign() goes through raw_sign() twice, for the message and then for the signature with its
 * comment.
 */
#include "tests/support/minisign_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/base64.h"

namespace brolt::test {

MinisignSigner::MinisignSigner() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  pkey_ = key;
  size_t len = public_.size();
  EVP_PKEY_get_raw_public_key(key, public_.data(), &len);
  RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
}

MinisignSigner::~MinisignSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string MinisignSigner::public_key_file() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
  std::string id_hex;
  // The id is printed from its last byte to its first, as a little-endian number: bytes 01 02 ...
  // 08 give 0807060504030201.
  for (int i = 7; i >= 0; i--) {
    static const char* d = "0123456789ABCDEF";
    id_hex += d[key_id_[i] >> 4];
    id_hex += d[key_id_[i] & 15];
  }
  return "untrusted comment: minisign public key: " + id_hex + "\n" + base64_encode(raw) + "\n";
}

std::string MinisignSigner::public_key_setting() const { return base64_encode(public_key_file()); }

std::string MinisignSigner::raw_sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest argument must be null, and it signs only in one
  // call, not in updates.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("sign");
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string MinisignSigner::sign(std::string_view message, bool prehashed, std::string_view trusted_comment) const {
  std::string to_sign(message);
  if (prehashed) {
    unsigned char h[64];
    unsigned int hl = 0;
    EVP_Digest(message.data(), message.size(), h, &hl, EVP_blake2b512(), nullptr);
    to_sign.assign(reinterpret_cast<char*>(h), hl);
  }
  std::string sig = raw_sign(to_sign);
  std::string box = prehashed ? "ED" : "Ed";
  // The box is 74 bytes: 2 of the algorithm mark, 8 of the key id, 64 of the signature.
  box.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  box += sig;
  // The second signature covers the first one's 64 bytes and the comment's text without its
  // "trusted comment: " label, so a change to either breaks it.
  std::string global = raw_sign(sig + std::string(trusted_comment));
  return "untrusted comment: signature from minisign secret key\n" + base64_encode(box) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

std::string MinisignSigner::sign_base64(std::string_view message, bool prehashed) const {
  return base64_encode(sign(message, prehashed));
}

}  // namespace brolt::test
