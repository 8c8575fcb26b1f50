// The registry's keys and values as one JSON document; the memory and file
// backends differ only in where the document lives.
#pragma once

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/registry.h"

namespace brolt {

class TreeRegistry : public Registry {
 public:
  bool key_exists(Hive hive, const std::string& key) override;
  Status create_key(Hive hive, const std::string& key) override;
  Result<std::vector<std::string>> subkeys(Hive hive, const std::string& key) override;
  Status delete_tree(Hive hive, const std::string& key) override;
  std::optional<RegValue> get_value(Hive hive, const std::string& key, const std::string& name) override;
  Status set_value(Hive hive, const std::string& key, const std::string& name, const RegValue& value) override;
  Status delete_value(Hive hive, const std::string& key, const std::string& name) override;

 protected:
  // Runs `fn` over the document; when `write` is set and `fn` succeeds the
  // document is stored back.
  virtual Status with_tree(bool write, const std::function<Status(nlohmann::json&)>& fn) = 0;
};

class MemoryTreeRegistry : public TreeRegistry {
 public:
  nlohmann::json snapshot();

 protected:
  Status with_tree(bool write, const std::function<Status(nlohmann::json&)>& fn) override;

 private:
  std::mutex mu_;
  nlohmann::json tree_ = nlohmann::json::object();
};

}  // namespace brolt
