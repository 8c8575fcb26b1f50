#include "testing/servers/release_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace brolt::test {
namespace {

struct CertPair {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

CertPair make_self_signed() {
  CertPair p;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  if (!kctx || EVP_PKEY_keygen_init(kctx) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1) != 1 || EVP_PKEY_keygen(kctx, &p.key) != 1)
    throw std::runtime_error("test key");
  EVP_PKEY_CTX_free(kctx);
  p.cert = X509_new();
  X509_set_version(p.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(p.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(p.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(p.cert), 86400);
  X509_set_pubkey(p.cert, p.key);
  X509_NAME* name = X509_get_subject_name(p.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("brolt test release host"), -1, -1, 0);
  X509_set_issuer_name(p.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, p.cert, p.cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(p.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(p.cert, p.key, EVP_sha256()) == 0) throw std::runtime_error("test certificate");
  return p;
}

}  // namespace

ReleaseServer::ReleaseServer(const fs::path& work_dir) {
  CertPair pair = make_self_signed();
  ca_file_ = work_dir / "release-host-ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write the test CA file");
  PEM_write_X509(f, pair.cert);
  std::fclose(f);
  server_ = std::make_unique<httplib::SSLServer>(pair.cert, pair.key);
  X509_free(pair.cert);
  EVP_PKEY_free(pair.key);
  if (!server_->is_valid()) throw std::runtime_error("TLS test server");

  server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    manifest_requests_++;
    res.status = manifest_status_;
    if (manifest_status_ != 204) res.set_content(manifest_body_, "application/json");
  });
  server_->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ReleaseServer::~ReleaseServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ReleaseServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void ReleaseServer::set_manifest(int status, std::string body) {
  std::lock_guard lock(mu_);
  manifest_status_ = status;
  manifest_body_ = std::move(body);
}

void ReleaseServer::add_file(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(bytes);
}

int ReleaseServer::manifest_requests() const {
  std::lock_guard lock(mu_);
  return manifest_requests_;
}

}  // namespace brolt::test
