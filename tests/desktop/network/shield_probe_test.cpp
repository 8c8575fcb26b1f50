// The reachability probe against loopback targets: TLS servers with a test
// CA, a port that refuses, a listener that never speaks TLS, redirect chains.
#include <gtest/gtest.h>

#include "desktop/core/network/shield_probe.h"
#include "testing/servers/probe_target_server.h"
#include "testing/servers/test_certificate.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

std::string describe(const ProbeResult& r) { return to_json(r).text; }

TEST(ShieldProbe, ClassifiesEachKindOfTargetAtOnce) {
  test::TempDir tmp;
  test::TestCertificate cert(tmp / "ca.pem", "probe targets");
  test::ProbeTargetServer ok(cert, 200), unavailable(cert, 503), endless(cert, 200, 0, true);
  test::ClosedTcpPort refusing;
  test::SilentTcpServer silent;

  auto targets = shield_probe_targets({ok.host(), unavailable.host(), refusing.host(), silent.host()});
  // A fifth target beyond the four services: an answer whose body never ends.
  targets.push_back({"https://" + endless.host(), "Endless body"});
  // A longer limit than the probe's own, so that a loaded machine still
  // completes the handshakes that should complete.
  auto results =
      probe_shield_targets(targets, {.timeout = std::chrono::seconds(4), .ca_file = cert.ca_file().string()});

  ASSERT_EQ(results.size(), 5u);
  const char* names[] = {"Roblox Web Portal", "Roblox Image/Thumbnail CDN", "Roblox Client CDN", "Discord Gateway",
                         "Endless body"};
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].target, targets[i].url);
    EXPECT_EQ(results[i].service_name, names[i]);
  }
  for (size_t i : {0u, 1u, 4u}) {
    EXPECT_TRUE(results[i].reachable) << describe(results[i]);
    EXPECT_TRUE(results[i].latency_ms) << describe(results[i]);
    EXPECT_EQ(results[i].error, std::nullopt);
  }
  EXPECT_EQ(results[0].status_code, 200);
  EXPECT_EQ(results[1].status_code, 503);
  EXPECT_EQ(results[4].status_code, 200);
  for (size_t i : {2u, 3u}) {
    EXPECT_FALSE(results[i].reachable);
    EXPECT_EQ(results[i].latency_ms, std::nullopt);
    EXPECT_EQ(results[i].status_code, std::nullopt);
  }
  EXPECT_EQ(results[2].error, "Middlebox injected TCP RST");
  EXPECT_EQ(results[3].error, "Middlebox dropped TLS handshake (DPI blocked)");
}

TEST(ShieldProbe, FollowsTwoRedirectsAndNoMore) {
  test::TempDir tmp;
  test::TestCertificate cert(tmp / "ca.pem", "probe targets");
  test::ProbeTargetServer two(cert, 204, 2), three(cert, 200, 3), untrusted_host(cert, 200);
  auto results = probe_shield_targets({{"https://" + two.host(), "two"}, {"https://" + three.host(), "three"}},
                                      {.timeout = std::chrono::seconds(20), .ca_file = cert.ca_file().string()});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].reachable) << describe(results[0]);
  EXPECT_EQ(results[0].status_code, 204);
  EXPECT_EQ(two.requests(), 3);
  EXPECT_FALSE(results[1].reachable);
  EXPECT_EQ(results[1].error, "Maximum (2) redirects followed");
  EXPECT_EQ(three.requests(), 3);

  // Without the test CA the handshake fails: a failure while connecting.
  auto untrusted =
      probe_shield_target({"https://" + untrusted_host.host(), "x"}, {.timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(untrusted.reachable);
  EXPECT_EQ(untrusted.error, "Middlebox injected TCP RST");
}

}  // namespace
}  // namespace brolt
