/*
 * Serves a manifest and a set of files over TLS from a background thread, with answers that a test
 * may change while it runs. The handlers and the setters share mu_, so a request sees a status
 * together with its own body. The certificate comes first, since the server is built from it.
 */
#include "testing/servers/release_server.h"

#include <httplib.h>

#include <stdexcept>

#include "testing/servers/test_certificate.h"

namespace brolt::test {

ReleaseServer::ReleaseServer(const fs::path& work_dir) {
  TestCertificate certificate(work_dir / "release-host-ca.pem", "brolt test release host");
  ca_file_ = certificate.ca_file();
  server_ = std::make_unique<httplib::SSLServer>(certificate.cert(), certificate.key());
  if (!server_->is_valid()) throw std::runtime_error("TLS test server");

  server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    manifest_requests_++;
    // Answers 404 with an empty body until set_manifest() is called. A 204 must not carry a body,
    // so none is set for it.
    res.status = manifest_status_;
    if (manifest_status_ != 204) res.set_content(manifest_body_, "application/json");
  });
  server_->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // The key is the whole request path, so a file must be added as "/files/a.bin", not "a.bin",
    // to be found.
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
