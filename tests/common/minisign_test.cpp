/*
 * Checks the Base64 codec and, on top of it, the verification of minisign signatures. A test
 * signer makes real keys and signatures, which are first accepted in each supported form, then
 * altered one part at a time. The refusals also check which error comes back, since a signature by
 * another key is told apart from one that does not match.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/minisign.h"
#include "tests/support/minisign_signer.h"

namespace brolt {
namespace {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 cover every remainder modulo 3, and so every amount of padding. The last string
  // is given its length because it starts with a NUL byte, which would otherwise end it.
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80", 3)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_decode("Zm8"), "fo");  // padding left off
  // Zm9= differs from the valid Zm8= only in the two bits left over after the second byte; they
  // must be zero, so that one content has one spelling.
  for (const char* bad : {"Zm9v!mFy", "Z", "Zm8==", "Zm9=", "Zm=8", "Zm9vYmFy\n"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Minisign, AcceptsBothSignatureFormsAndEveryKeyForm) {
  test::MinisignSigner signer;
  const std::string payload = "installer bytes \x01\x02";
  for (bool prehashed : {true, false}) {
    std::string sig_text = signer.sign(payload, prehashed);
    for (const std::string& key : {signer.public_key_setting(), signer.public_key_file()}) {
      EXPECT_TRUE(minisign_verify(key, payload, sig_text)) << prehashed;
      EXPECT_TRUE(minisign_verify(key, payload, base64_encode(sig_text))) << prehashed;
    }
  }
  // The key line alone.
  std::string file = signer.public_key_file();
  // Skips the first line, the comment, and leaves the Base64 key.
  std::string line = file.substr(file.find('\n') + 1);
  EXPECT_TRUE(minisign_verify(line, payload, signer.sign(payload)));
  // The settings form is 152 Base64 characters of a 114-byte two-line file.
  EXPECT_EQ(file.size(), 114u);
  EXPECT_EQ(signer.public_key_setting().size(), 152u);
}

TEST(Minisign, RefusesWhatWasNotSignedByTheKey) {
  test::MinisignSigner signer, other;
  const std::string payload(10000, 'x');
  const std::string key = signer.public_key_setting();

  // Another key with another id, and another key that claims the same id.
  EXPECT_EQ(minisign_verify(key, payload, other.sign(payload)).error(), kSignatureOtherKey);
  std::string file = signer.public_key_file();
  test::MinisignSigner impostor;
  auto real = parse_minisign_public_key(key);
  ASSERT_TRUE(real);
  // With the real key's id the impostor gets past the id comparison, so only the signature check
  // itself can refuse it.
  impostor.set_key_id(real->key_id);
  EXPECT_EQ(minisign_verify(key, payload, impostor.sign(payload)).error(), kSignatureFailed);

  // A changed payload, in both forms.
  for (bool prehashed : {true, false})
    EXPECT_EQ(minisign_verify(key, payload + "y", signer.sign(payload, prehashed)).error(), kSignatureFailed);

  // A trusted comment changed after signing.
  std::string sig = signer.sign(payload, true, "timestamp:1");
  // The payload and its own signature stay intact here; the refusal comes from the second
  // signature, which covers the trusted comment.
  sig.replace(sig.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(minisign_verify(key, payload, sig).error(), kSignatureFailed);

  // The prehash flag flipped on a plain signature.
  std::string plain = signer.sign(payload, false);
  // The second line holds the signature in Base64. Its first two bytes name the algorithm, Ed for
  // plain and ED for prehashed, so changing byte 1 makes the verifier hash a payload that was
  // signed unhashed.
  auto lines_start = plain.find('\n') + 1;
  auto box = base64_decode(plain.substr(lines_start, plain.find('\n', lines_start) - lines_start));
  ASSERT_TRUE(box);
  (*box)[1] = 'D';
  plain.replace(lines_start, plain.find('\n', lines_start) - lines_start, base64_encode(*box));
  EXPECT_EQ(minisign_verify(key, payload, plain).error(), kSignatureFailed);

  for (const char* garbage : {"", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
    EXPECT_FALSE(minisign_verify(key, payload, garbage)) << garbage;
  // A malformed key is refused even when the signature is genuine.
  EXPECT_FALSE(minisign_verify("AAAA", payload, signer.sign(payload)));
}

}  // namespace
}  // namespace brolt
