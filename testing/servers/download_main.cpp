// A loopback file server for benchmarks and browser flows: serves
// deterministic bytes of the given size on 127.0.0.1, prints "PORT <n>" and
// "SHA256 <hex>", and runs until stdin closes. Lines on stdin steer it, each
// answered once in effect: "hold <bytes>" (each body stops after that many
// bytes until released) answers "HOLD <bytes>"; "release" answers "RELEASE".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/servers/download_server.h"

int main(int argc, char** argv) {
  size_t size = 64u << 20;
  uint64_t rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--size") size = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--rate") rate = std::strtoull(argv[i + 1], nullptr, 10);
  }
  brolt::DownloadServerOptions o;
  o.body = brolt::make_test_payload(size);
  o.rate_per_connection = rate;
  brolt::DownloadServer server(o);
  std::cout << "PORT " << server.port() << "\nSHA256 " << brolt::sha256_hex(*o.body) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "hold") {
      uint64_t after = 0;
      words >> after;
      server.hold(after);
      std::cout << "HOLD " << after << std::endl;
    } else if (command == "release") {
      server.release();
      std::cout << "RELEASE" << std::endl;
    } else if (!command.empty()) {
      std::cerr << "unknown command: " << line << std::endl;
    }
  }
  server.stop();
  return 0;
}
