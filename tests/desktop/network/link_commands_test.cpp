// The link commands against real interfaces in a fresh network namespace.
#include <gtest/gtest.h>

#include "tests/desktop/network/measurement_calls.h"
#include "tests/support/net_namespace.h"

namespace brolt {
namespace {

using test::NetNamespaceTest;

TEST_F(NetNamespaceTest, LinkCommandsAnswerForTheRoutedInterface) {
  test::MeasurementCalls calls;
  // No route at all: the ethernet fallback, never a bottleneck.
  EXPECT_EQ(calls.call("get_network_adapter_details"),
            (CommandAnswer{true, R"({"medium":"ethernet","link_speed_mbps":null})"}));
  EXPECT_EQ(calls.call("get_connection_medium"), (CommandAnswer{true, R"("ethernet")"}));
  EXPECT_EQ(calls.call("check_speed_bottleneck", {{"downloadMbps", 1e6}}), (CommandAnswer{true, "false"}));

  run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  run_ip({"link", "set", "v0", "up"});
  run_ip({"link", "set", "v1", "up"});
  run_ip({"addr", "add", "10.78.0.1/24", "dev", "v0"});
  run_ip({"route", "add", "default", "via", "10.78.0.2", "dev", "v0"});
  EXPECT_EQ(calls.call("get_network_adapter_details"),
            (CommandAnswer{true, R"({"medium":"ethernet","link_speed_mbps":10000.0})"}));
  EXPECT_EQ(calls.call("get_connection_medium"), (CommandAnswer{true, R"("ethernet")"}));
  // A wired link is never the bottleneck, however close the download comes.
  EXPECT_EQ(calls.call("check_speed_bottleneck", {{"downloadMbps", 9999.0}}), (CommandAnswer{true, "false"}));
  // The boundary refuses a missing or mistyped argument before the body runs.
  EXPECT_FALSE(calls.call("check_speed_bottleneck").ok);
  EXPECT_FALSE(calls.call("check_speed_bottleneck", {{"downloadMbps", "fast"}}).ok);
}

}  // namespace
}  // namespace brolt
