// The DNS-over-HTTPS stand-in as a program, for the page tests: answers every
// lookup in the JSON form with AD set and one A record, serves until killed.
// Usage: brolt-test-doh   (prints its port)
#include <unistd.h>

#include <cstdio>

#include "testing/servers/doh_server.h"

int main() {
  brolt::test::DohServer server;
  server.set_answer(brolt::test::DohAnswer{.ad = true});
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  for (;;) ::pause();
}
