/*
 * Decodes minisign public keys and checks signature files against them, leaving the Ed25519 and
 * BLAKE2b work to OpenSSL. A key or signature may come as readable text or as Base64 of it; both
 * are reduced to lines, and the Base64 boxes in them must have an exact size and a known tag
 * before any cryptography runs. Verification then compares key ids, checks the signature over the
 * file or its hash, and last the one over the trusted comment. All of these must pass, and the
 * first failure ends the check.
 */
#include "common/minisign.h"
#include "common/text.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.h"

namespace brolt {
namespace {

constexpr const char* kBadKey = "Invalid encoding in minisign public key";
constexpr const char* kBadSignature = "Invalid encoding in minisign signature";

// The returned views point into `text`, so its buffer must outlive them. Inner blank lines stay,
// since callers pick lines by index, while blank ones at the end go: "a\r\n\nb\n\n" gives "a", "",
// "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// False covers an OpenSSL failure as well as a wrong signature, so a caller can't mistake an error
// for success.
bool ed25519_verify(const std::array<unsigned char, 32>& key, std::string_view message, std::string_view sig) {
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing and takes the whole
  // message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  text = trim_ascii(text);
  std::string decoded_file;
  if (!text.starts_with("untrusted comment:") && text.find('\n') == std::string_view::npos) {
    // Either the key line itself (42 bytes once decoded) or the Base64 of the key file.
    auto raw = base64_decode(text);
    if (!raw) return fail(kBadKey);
    // A bare key is 2 tag bytes, 8 of key id and 32 of key, 42 together. Any other size is taken
    // for the text of a key file.
    if (raw->size() != 42) {
      decoded_file = std::move(*raw);
      // `text` now views `decoded_file`, which is declared outside this block so that the view
      // stays valid below.
      text = trim_ascii(decoded_file);
    }
  }
  std::string_view key_line = text;
  if (text.starts_with("untrusted comment:")) {
    auto lines = split_lines(text);
    if (lines.size() < 2) return fail(kBadKey);
    key_line = trim_ascii(lines[1]);
  }
  auto raw = base64_decode(key_line);
  // The tag of a key is "Ed" even when its signatures carry "ED"; only the signature's tag selects
  // hashing.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail(kBadKey);
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Status minisign_verify(const MinisignPublicKey& key, std::string_view message, std::string_view signature) {
  std::string_view text = trim_ascii(signature);
  std::string decoded;
  if (!text.starts_with("untrusted comment:")) {
    auto d = base64_decode(text);
    if (!d) return fail(kBadSignature);
    decoded = std::move(*d);
    text = decoded;
  }
  auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return fail(kBadSignature);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail(kBadSignature);
  auto sig_box = base64_decode(trim_ascii(lines[1]));
  auto global = base64_decode(trim_ascii(lines[3]));
  // The signature box is 74 bytes: tag 0-1, key id 2-9, signature 10-73. The global signature is a
  // bare 64. The fixed offsets below rely on these sizes.
  if (!sig_box || sig_box->size() != 74 || !global || global->size() != 64) return fail(kBadSignature);

  std::string_view alg = std::string_view(*sig_box).substr(0, 2);
  bool prehashed = alg == "ED";
  if (!prehashed && alg != "Ed") return fail(kBadSignature);
  if (std::memcmp(key.key_id.data(), sig_box->data() + 2, key.key_id.size()) != 0) return fail(kSignatureOtherKey);

  std::string_view sig = std::string_view(*sig_box).substr(10, 64);
  std::optional<std::string> hashed;
  if (prehashed) {
    hashed = blake2b512(message);
    if (!hashed) return fail(kSignatureFailed);
  }
  if (!ed25519_verify(key.key, prehashed ? std::string_view(*hashed) : message, sig)) return fail(kSignatureFailed);

  // The trusted comment is bound to the signature by the global signature.
  std::string signed_comment(sig);
  // What the global signature covers is the 64 raw signature bytes followed by the comment without
  // its prefix, so a comment moved over from another signature fails.
  signed_comment += lines[2].substr(kTrusted.size());
  if (!ed25519_verify(key.key, signed_comment, *global)) return fail(kSignatureFailed);
  return {};
}

Status minisign_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto key = parse_minisign_public_key(public_key);
  if (!key) return fail(key.error());
  return minisign_verify(*key, message, signature);
}

}  // namespace brolt
