/*
 * Checks how a raw network event is turned into a process id, a direction and a byte count, and
 * how capture errors are put into words. A table of hand-built views goes through
 * classify_network_event one by one, and each result is compared field by field with the expected
 * event, or with nothing where the event is to be dropped.
 */
#include <gtest/gtest.h>

#include "platform/network_event_view.h"

namespace brolt {
namespace {

using Props = std::vector<std::pair<std::string, std::optional<uint32_t>>>;
constexpr auto S = TrafficDirection::Send;
constexpr auto R = TrafficDirection::Receive;
constexpr auto N = TrafficDirection::None;

// A view holds two names, an event id, the header's process id and the properties. "Send" in
// either name, in any case of letters, wins over a receive name and over the id: "SendIt" with id
// 12 is a send. Ids 11 and 13 otherwise mean send, 10 and 12 receive. A PID that is 0, absent or
// unreadable gives way to the header's, so 0 becomes 77. dsize is preferred to size, and without a
// readable one of them there is no event.
TEST(NetworkEventTest, ClassifiesDirectionPidAndSize) {
  struct Case {
    const char* what;
    NetworkEventView view;
    std::optional<TrafficEvent> expected;
  } cases[] = {
      {"task names send, capitalised",
       {"TcpIp", "Send", 0, 9, {{"PID", 42}, {"size", 1500}}},
       TrafficEvent{42, S, 1500}},
      {"receive by opcode", {"UdpIp", "Recv", 0, 9, {{"PID", 42}, {"size", 10}}}, TrafficEvent{42, R, 10}},
      {"id 13 is send", {"", "", 13, 9, {{"PID", 1}, {"size", 5}}}, TrafficEvent{1, S, 5}},
      {"id 11 is send", {"", "", 11, 9, {{"PID", 1}, {"size", 5}}}, TrafficEvent{1, S, 5}},
      {"id 12 is receive", {"", "", 12, 9, {{"PID", 1}, {"size", 5}}}, TrafficEvent{1, R, 5}},
      {"id 10 is receive", {"x", "y", 10, 9, {{"PID", 1}, {"size", 5}}}, TrafficEvent{1, R, 5}},
      {"both count as send", {"RecvSomething", "SEND", 0, 9, {{"PID", 1}, {"size", 5}}}, TrafficEvent{1, S, 5}},
      {"task send beats id 12", {"SendIt", "", 12, 9, {{"PID", 1}, {"size", 5}}}, TrafficEvent{1, S, 5}},
      {"no direction", {"Connect", "Accept", 15, 9, {{"PID", 1}, {"size", 5}}}, TrafficEvent{1, N, 5}},
      {"PID 0 takes the header's", {"TcpIp", "Send", 0, 77, {{"PID", 0}, {"size", 5}}}, TrafficEvent{77, S, 5}},
      {"missing PID", {"TcpIp", "Send", 0, 77, {{"size", 5}}}, TrafficEvent{77, S, 5}},
      {"unreadable PID", {"TcpIp", "Send", 0, 77, {{"PID", std::nullopt}, {"size", 5}}}, TrafficEvent{77, S, 5}},
      {"dsize before size", {"TcpIp", "Send", 0, 9, {{"size", 5}, {"dsize", 6}}}, TrafficEvent{9, S, 6}},
      {"unreadable dsize falls to size",
       {"TcpIp", "Send", 0, 9, {{"dsize", std::nullopt}, {"size", 5}}},
       TrafficEvent{9, S, 5}},
      {"zero bytes still an event", {"TcpIp", "Send", 0, 9, {{"size", 0}}}, TrafficEvent{9, S, 0}},
      {"no size: dropped", {"TcpIp", "Send", 11, 9, {{"PID", 3}}}, std::nullopt},
      {"unreadable sizes: dropped",
       {"TcpIp", "Send", 11, 9, {{"dsize", std::nullopt}, {"size", std::nullopt}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = classify_network_event(c.view);
    // Stops the test on a mismatch, so the field checks below never read an empty result; a case
    // that expects nothing ends at the continue.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.expected->pid) << c.what;
    EXPECT_EQ(got->direction, c.expected->direction) << c.what;
    EXPECT_EQ(got->bytes, c.expected->bytes) << c.what;
  }
}

TEST(NetworkEventTest, ErrorDiagnosticsTellTheKindsApart) {
  EXPECT_EQ(describe({CaptureErrorKind::InvalidName}), "invalid session name");
  EXPECT_EQ(describe({CaptureErrorKind::AlreadyExists}), "session already exists");
  // The detail text follows a colon here, and the number shows up in the message just for the Os
  // kind.
  EXPECT_EQ(describe({CaptureErrorKind::InvalidHandle, 0, "open"}), "invalid trace handle: open");
  EXPECT_EQ(describe({CaptureErrorKind::Os, 13, "attach"}), "OS error 13: attach");
}

}  // namespace
}  // namespace brolt
