// A loopback HTTPS release host: a self-signed certificate made at start (its
// PEM file is the trust anchor a client is given), a scripted answer for the
// release manifest and the installer payloads it serves.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/paths.h"

namespace httplib {
class SSLServer;
}

namespace brolt::test {

class ReleaseServer {
 public:
  explicit ReleaseServer(const fs::path& work_dir);
  ~ReleaseServer();

  std::string base_url() const;  // https://127.0.0.1:<port>
  const fs::path& ca_file() const { return ca_file_; }

  // GET /latest.json answers this status and body.
  void set_manifest(int status, std::string body);
  // GET <path> answers 200 with these bytes.
  void add_file(const std::string& path, std::string bytes);
  int manifest_requests() const;

 private:
  fs::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  int manifest_status_ = 404;
  std::string manifest_body_;
  int manifest_requests_ = 0;
  std::map<std::string, std::string> files_;
};

}  // namespace brolt::test
