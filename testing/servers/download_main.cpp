// A loopback file server for benchmarks: serves deterministic bytes of the
// given size on 127.0.0.1, prints "PORT <n>", and runs until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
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
  while (std::getline(std::cin, line)) {}
  server.stop();
  return 0;
}
