/*
 * Reduces a decoded event to a process id, a byte count and a direction, giving nothing when no
 * byte count can be read.
 */
#include "platform/network_event_view.h"
#include "common/text.h"

namespace brolt {
namespace {

// The first exact match decides; an unreadable value gives nullopt, just as an absent name does.
std::optional<uint32_t> property(const NetworkEventView& view, std::string_view name) {
  for (const auto& [key, value] : view.properties)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

std::optional<TrafficEvent> classify_network_event(const NetworkEventView& view) {
  TrafficEvent event;
  auto pid = property(view, "PID");
  // A PID of 0 counts as missing: with header_pid 42 the event gets 42.
  event.pid = (pid && *pid != 0) ? *pid : view.header_pid;

  auto size = property(view, "dsize");
  if (!size) size = property(view, "size");
  if (!size) return std::nullopt;
  event.bytes = *size;

  const std::string task = ascii_lower(view.task_name);
  const std::string opcode = ascii_lower(view.opcode_name);
  const uint16_t id = view.event_id;
  const bool send =
      task.find("send") != std::string::npos || opcode.find("send") != std::string::npos || id == 11 || id == 13;
  const bool recv =
      task.find("recv") != std::string::npos || opcode.find("recv") != std::string::npos || id == 10 || id == 12;
  // Send wins when both match, as for id 10 with "send" in the opcode.
  event.direction = send ? TrafficDirection::Send : recv ? TrafficDirection::Receive : TrafficDirection::None;
  return event;
}

}  // namespace brolt
