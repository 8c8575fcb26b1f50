// The registry as both programs see it. Linux has none, so the real backend is
// a small JSON store in the data folder shared by the service and the desktop;
// tests use MemoryRegistry (platform/testing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

enum class Hive { LocalMachine, CurrentUser };

using RegValue = std::variant<uint32_t, uint64_t, std::string>;  // DWORD, QWORD, SZ

class Registry {
 public:
  virtual ~Registry() = default;

  // Key paths use backslashes ("SOFTWARE\\Policies\\Microsoft\\Windows\\QoS");
  // names compare without regard to letter case, as on Windows.
  virtual bool key_exists(Hive hive, const std::string& key) = 0;
  virtual Status create_key(Hive hive, const std::string& key) = 0;
  // Names of the direct subkeys, as stored; an error when the key is missing.
  virtual Result<std::vector<std::string>> subkeys(Hive hive, const std::string& key) = 0;
  virtual Status delete_tree(Hive hive, const std::string& key) = 0;

  virtual std::optional<RegValue> get_value(Hive hive, const std::string& key, const std::string& name) = 0;
  // Creates the key when missing.
  virtual Status set_value(Hive hive, const std::string& key, const std::string& name, const RegValue& value) = 0;
  virtual Status delete_value(Hive hive, const std::string& key, const std::string& name) = 0;

  std::optional<uint32_t> get_dword(Hive hive, const std::string& key, const std::string& name);
  std::optional<std::string> get_string(Hive hive, const std::string& key, const std::string& name);
};

// The system's registry: on Linux the shared file-backed store at
// registry_store_path(), which both programs use.
std::unique_ptr<Registry> make_system_registry();
// The file-backed store at `path`; writers lock `lock_path`, in a folder only
// their account can open.
std::unique_ptr<Registry> make_file_registry(fs::path path, fs::path lock_path = registry_lock_path());

}  // namespace brolt
