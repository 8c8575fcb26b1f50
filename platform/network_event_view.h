// The kernel network provider's events as a trace consumer sees them: task
// and opcode names, the event id, the header's process id and the decoded
// properties. classify_network_event turns one into a traffic event, so a
// consumer of that provider only has to fill in the view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/traffic_capture.h"

namespace brolt {

struct NetworkEventView {
  std::string task_name;    // empty when the description has none
  std::string opcode_name;  // empty when the description has none
  uint16_t event_id = 0;
  uint32_t header_pid = 0;
  // Property name and its value read as an unsigned 32-bit integer; nullopt
  // when the property is there but cannot be read as one.
  std::vector<std::pair<std::string, std::optional<uint32_t>>> properties;
};

// nullopt when the event carries no byte count ("dsize", else "size"):
// such an event records nothing at all.
std::optional<TrafficEvent> classify_network_event(const NetworkEventView& view);

}  // namespace brolt
