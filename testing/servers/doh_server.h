// A loopback stand-in for a DNS-over-HTTPS resolver: GET /dns-query?name=&type=
// answers in the JSON form (with or without AD and Answer records), or in the
// DNS wire format as a resolver that ignores the Accept header does, or with
// an error status, a body that is not JSON, or a delay before the head.
// Answers come from a script, then a standing answer; every request is
// recorded with its connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brolt::test {

struct DohAnswer {
  enum class Form { Json, Wire, NotJson };
  Form form = Form::Json;
  int status = 200;
  std::optional<bool> ad;              // the "AD" member; left out when none
  int records = 1;                     // A records in "Answer"; 0: an empty list; negative: no "Answer" member
  std::chrono::milliseconds delay{0};  // before the answer's head
};

struct DohRequest {
  std::string accept;
  std::string name;
  std::string type;
  int remote_port = 0;  // tells connections apart
};

class DohServer {
 public:
  DohServer();  // 127.0.0.1, ephemeral port, listening when constructed
  ~DohServer();
  DohServer(const DohServer&) = delete;
  DohServer& operator=(const DohServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/dns-query?name=<name>&type=A"
  std::string url(std::string_view name = "example.com") const;

  void script(std::vector<DohAnswer> answers);  // used once each, in order
  void set_answer(DohAnswer answer);            // once the script is used up

  std::vector<DohRequest> requests() const;
  size_t connections() const;  // distinct client connections seen

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The DNS wire-format answer for one A query of `name` (one record, 192.0.2.1).
std::string dns_wire_answer(std::string_view name);

}  // namespace brolt::test
