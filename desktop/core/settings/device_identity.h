// The hardware identifier the pages trade for a device trust token, and the
// name the computer is shown under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brolt {

// A build setting: 16 ASCII bytes. A different salt gives every computer a
// different hardware identifier.
#ifndef BROLT_HARDWARE_ID_SALT
#define BROLT_HARDWARE_ID_SALT "brolt-device-hw1"
#endif
inline constexpr std::string_view kHardwareIdSalt = BROLT_HARDWARE_ID_SALT;
inline constexpr std::string_view kMachineGuidFallback = "brolt_default_machine_guid_fallback";

// SHA-256, as 64 lower-case hex digits, of the salt followed by the trimmed
// machine id (the fixed fallback text when there is none).
std::string compute_hardware_id(std::string_view salt, const std::optional<std::string>& machine_guid);
// The same for this computer.
std::string compute_hardware_id();

// COMPUTERNAME, else HOSTNAME, else the system's host name, else "Windows PC".
std::string device_name();

}  // namespace brolt
