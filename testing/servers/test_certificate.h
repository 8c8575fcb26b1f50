// A self-signed certificate for 127.0.0.1 and localhost, made at start, that
// is its own CA: the PEM file is the trust anchor a client is given. One
// certificate may serve several test servers.
#pragma once

#include "common/paths.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace brolt::test {

class TestCertificate {
 public:
  // Writes the certificate to `ca_file`.
  TestCertificate(const fs::path& ca_file, const char* common_name);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const fs::path& ca_file() const { return ca_file_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  fs::path ca_file_;
};

}  // namespace brolt::test
