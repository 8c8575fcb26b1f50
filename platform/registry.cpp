/*
 * Typed reads over the backend's get_value. A value stored as another type reads as missing and is
 * not converted: a QWORD 5 gives get_dword nothing.
 */
#include "platform/registry.h"

namespace brolt {

std::optional<uint32_t> Registry::get_dword(Hive hive, const std::string& key, const std::string& name) {
  auto v = get_value(hive, key, name);
  if (!v) return std::nullopt;
  if (auto* d = std::get_if<uint32_t>(&*v)) return *d;
  return std::nullopt;
}

std::optional<std::string> Registry::get_string(Hive hive, const std::string& key, const std::string& name) {
  auto v = get_value(hive, key, name);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

}  // namespace brolt
