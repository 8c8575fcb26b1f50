/*
 * Seals short secrets into text with AES-256-GCM and opens them again, under a 32-byte key kept
 * for the user. The key lives in a file or in the Secret Service keyring, and the keyring class
 * falls back to the file. Protecting may create a key; unprotecting only looks for one, since a
 * new key could not open an old value. Both classes hold their mutex from fetching the key until
 * the secret is sealed or opened.
 */
#include "platform/secret_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <optional>

#include "common/base64.h"
#include "common/files.h"

namespace brolt {
namespace {

using Key = std::array<unsigned char, 32>;

constexpr std::string_view kPrefix = "enc1:";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// Covered by the tag but not stored with the value: sealing and opening must pass the same bytes,
// so changing this makes every value sealed earlier fail to open.
constexpr std::string_view kAad = "brolt-user-secret";

// The result is the prefix and the base64 of nonce, ciphertext and tag. GCM does not pad, so a
// 20-byte secret gives 12 + 20 + 16 = 48 bytes before base64.
Result<std::string> seal(const Key& key, std::string_view plain) {
  // Drawn anew on each call: a nonce repeated under the same key breaks GCM's secrecy and lets
  // tags be forged.
  std::string nonce(kNonce, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonce) != 1) return fail("no random bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ct(plain.size(), '\0');
  int len = 0;
  std::string tag(kTag, '\0');
  // The order is fixed: cipher, nonce length, key and nonce, then the extra data (an update with
  // no output buffer), then the text. The tag exists only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), reinterpret_cast<unsigned char*>(nonce.data())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) != 1)
    return fail("encryption failed");
  return std::string(kPrefix) + base64_encode(nonce + ct + tag);
}

// Takes apart what seal() joined: the nonce in front, the tag at the end, the ciphertext between.
// The text is returned only after the final call has checked the tag, so a wrong key or a changed
// byte gives an error and not garbled text.
Result<std::string> open_sealed(const Key& key, std::string_view stored) {
  if (!is_protected_text(stored)) return fail("not a protected value");
  auto raw = base64_decode(stored.substr(kPrefix.size()));
  // Exactly 28 bytes is accepted, being a sealed empty secret. The check also keeps the size
  // subtraction below from wrapping round.
  if (!raw || raw->size() < kNonce + kTag) return fail("malformed protected value");
  std::string nonce = raw->substr(0, kNonce);
  std::string ct = raw->substr(kNonce, raw->size() - kNonce - kTag);
  std::string tag = raw->substr(raw->size() - kTag);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(ct.size(), '\0');
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), reinterpret_cast<unsigned char*>(nonce.data())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1)
    return fail("the protected value cannot be opened with this user's key");
  return plain;
}

Result<Key> random_key() {
  Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return fail("no random bytes");
  return k;
}

// The length is checked before the copy, which would otherwise overrun the fixed array or leave
// part of it unset.
std::optional<Key> key_from_text(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::string key_text(const Key& k) { return base64_encode(std::string(k.begin(), k.end())); }

// The key file: owner-only, in an owner-only folder; created exclusively so
// two programs starting together settle on one key.
std::optional<Key> read_key_file(const fs::path& path) {
  auto text = read_shared_file(path, kSmallFileMaxBytes, ::geteuid());
  if (!text) return std::nullopt;
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return key_from_text(t);
}

// Returns the key on disk if it can be read. Otherwise it writes a new one under a temporary name,
// links that to the final name and reads the final name back.
Result<Key> load_or_create_key_file(const fs::path& path) {
  if (auto k = read_key_file(path)) return *k;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  auto k = random_key();
  if (!k) return k;
  // The process id keeps two programs off each other's temporary file, and the shared folder
  // matters because link() cannot cross file systems.
  std::string tmp = path.string() + ".new" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create the key file");
  bool ok = write_all(fd, key_text(*k));
  // The bytes are flushed before the final name is linked to them, so that name does not appear
  // ahead of its contents. The order of the operands makes fsync() run even after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // link() refuses to replace: whoever links first wins and the other reads it.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  if (!ok) return fail("cannot store the key file");
  // After EEXIST the file holds another program's key, not k, so the file decides. An existing
  // file that does not decode ends in the error below and is not replaced.
  if (auto winner = read_key_file(path)) return *winner;
  return fail("cannot read the key file");
}

// Reads the file on every call and caches nothing, so a key that another process stored is picked
// up.
class KeyFileProtector final : public SecretProtector {
 public:
  explicit KeyFileProtector(fs::path file) : file_(std::move(file)) {}
  Result<std::string> protect(std::string_view secret) override {
    std::lock_guard lock(mu_);
    auto k = load_or_create_key_file(file_);
    if (!k) return fail(k.error());
    return seal(*k, secret);
  }
  Result<std::string> unprotect(std::string_view stored) override {
    std::lock_guard lock(mu_);
    auto k = read_key_file(file_);
    if (!k) return fail("no key to open the protected value");
    return open_sealed(*k, stored);
  }

 private:
  // Threads of one process share the temporary file's name, so they must not create the key at the
  // same time through this object.
  std::mutex mu_;
  fs::path file_;
};

// With SECRET_SCHEMA_NONE the schema's name is matched as well as the attribute, so changing
// either loses sight of keys already stored. The zeroed attributes after the first end the list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.brolt.UserSecretKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Tells an absent entry from a failed service: both return nothing, but service_ok is true only
// when no error came back. An entry that does not decode as a key counts as absent.
std::optional<Key> keyring_lookup(bool& service_ok) {
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &err, "purpose", "auth-token-key", nullptr);
  service_ok = err == nullptr;
  if (err) g_error_free(err);
  if (!text) return std::nullopt;
  auto k = key_from_text(text);
  secret_password_free(text);
  return k;
}

// An item with the same attributes is updated, not duplicated.
bool keyring_store(const Key& k) {
  GError* err = nullptr;
  std::string text = key_text(k);
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Brolt sign-in key", text.c_str(),
                                           nullptr, &err, "purpose", "auth-token-key", nullptr);
  if (err) g_error_free(err);
  return ok;
}

// Key in the keyring; a key file made earlier (while no keyring ran) is still
// used, so tokens sealed then stay readable.
class KeyringProtector final : public SecretProtector {
 public:
  explicit KeyringProtector(fs::path fallback) : fallback_(std::move(fallback)) {}
  Result<std::string> protect(std::string_view secret) override {
    std::lock_guard lock(mu_);
    auto k = current_key(/*create=*/true);
    if (!k) return fail(k.error());
    return seal(*k, secret);
  }
  Result<std::string> unprotect(std::string_view stored) override {
    std::lock_guard lock(mu_);
    auto k = current_key(/*create=*/false);
    if (!k) return fail(k.error());
    return open_sealed(*k, stored);
  }

 private:
  // Looks in the keyring, then in the key file, and makes a key only when neither has one and
  // `create` is set. A new key goes to the keyring if the lookup raised no error, and to the file
  // if storing it or reading it back fails.
  Result<Key> current_key(bool create) {
    bool service_ok = false;
    if (auto k = keyring_lookup(service_ok)) return *k;
    if (auto k = read_key_file(fallback_)) return *k;
    if (!create) return fail("no key to open the protected value");
    if (service_ok) {
      auto k = random_key();
      if (k && keyring_store(*k)) {
        // The key is used only once the keyring has given it back, so nothing is sealed under a
        // key that was not kept.
        bool again = false;
        if (auto stored = keyring_lookup(again)) return *stored;
      }
    }
    return load_or_create_key_file(fallback_);
  }

  std::mutex mu_;
  fs::path fallback_;
};

}  // namespace

// Looks at the prefix alone, so true does not mean that the value will open.
bool is_protected_text(std::string_view stored) { return stored.starts_with(kPrefix); }

std::unique_ptr<SecretProtector> make_key_file_protector(fs::path key_file) {
  return std::make_unique<KeyFileProtector>(std::move(key_file));
}

std::unique_ptr<SecretProtector> make_user_secret_protector() {
  fs::path fallback = user_data_dir() / "auth.key";
  // Without a session bus there is no Secret Service to ask (and asking
  // would try to start one).
  auto bus = env_text("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || bus->empty()) return make_key_file_protector(fallback);
  return std::make_unique<KeyringProtector>(std::move(fallback));
}

}  // namespace brolt
