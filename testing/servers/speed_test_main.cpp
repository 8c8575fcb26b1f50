// The speed-test stand-in as a program, for benchmarks: serves until killed.
// Usage: brolt-test-speed-test [--host H] [--port P] [--rate BYTES_PER_SEC]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/servers/speed_test_server.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  unsigned long long rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--host")
      host = argv[i + 1];
    else if (key == "--port")
      port = std::atoi(argv[i + 1]);
    else if (key == "--rate")
      rate = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  brolt::test::SpeedTestServer server(host, port);
  server.set_download_rate(rate);
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  server.wait();
  return 0;
}
