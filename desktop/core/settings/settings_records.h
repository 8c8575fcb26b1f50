// The records the settings commands answer besides Config (settings_file.h):
// the connection's place and the device's identity, with their JSON writers.
#pragma once

#include <optional>
#include <string>

#include "common/json_writer.h"

namespace brolt {

struct ConnectionMeta {
  std::optional<std::string> district;
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> country;
};

struct DeviceIdentity {
  std::string device_id;
  std::string device_name;
};

JsonText to_json(const ConnectionMeta& r);
JsonText to_json(const DeviceIdentity& r);

}  // namespace brolt
