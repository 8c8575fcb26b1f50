/*
 * Generates a P-256 key and a self-signed X.509 certificate with OpenSSL, then writes the
 * certificate, without the key, as PEM. The signature comes after all fields and extensions
 * because it covers them. The object owns both handles until destruction.
 */
#include "testing/servers/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace brolt::test {

TestCertificate::TestCertificate(const fs::path& ca_file, const char* common_name) : ca_file_(ca_file) {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  if (!kctx || EVP_PKEY_keygen_init(kctx) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1) != 1 || EVP_PKEY_keygen(kctx, &key_) != 1)
    throw std::runtime_error("test key");
  EVP_PKEY_CTX_free(kctx);
  cert_ = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  // Valid from an hour ago, which tolerates a client clock slightly behind, until 86400 seconds
  // (one day) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("test certificate");
  FILE* f = std::fopen(ca_file_.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write the test CA file");
  PEM_write_X509(f, cert_);
  std::fclose(f);
}

// Pointers obtained from cert() and key() must not be used after this unless the holder took its
// own reference.
TestCertificate::~TestCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace brolt::test
