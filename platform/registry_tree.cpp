/*
 * Carries out each registry operation as a callback that with_tree runs over one JSON document.
 * The hive is the first level, and each key part sits under its parent's "keys", beside a "values"
 * object of type and data pairs. Names match in any letter case, which is why lookups scan the
 * entries instead of indexing them. A callback that changes the document returns an error when its
 * target is missing, so that nothing is stored back.
 */
#include "platform/registry_tree.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace brolt {
namespace {

using nlohmann::json;

// Empty parts are dropped, so leading, trailing and doubled backslashes make no difference; an
// empty key gives no parts.
std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  std::stringstream ss(key);
  std::string part;
  while (std::getline(ss, part, '\\'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

const char* hive_name(Hive h) { return h == Hive::LocalMachine ? "HKLM" : "HKCU"; }

// The child object named `name` (any letter case) of `node`, or nullptr.
json* child(json& node, const std::string& name, bool create) {
  // Indexing adds a missing "keys" even when create is false, so a plain lookup also needs a
  // mutable document.
  json& keys = node["keys"];
  if (!keys.is_object()) keys = json::object();
  std::string want = ascii_lower(name);
  for (auto& [k, v] : keys.items())
    if (ascii_lower(k) == want) return &v;
  if (!create) return nullptr;
  keys[name] = json{{"keys", json::object()}, {"values", json::object()}};
  return &keys[name];
}

// An empty key yields the hive's own node, and with create every missing level is added. The
// pointer leads into the document, so use it only inside the with_tree callback.
json* find(json& tree, Hive hive, const std::string& key, bool create) {
  json* node = child(tree, hive_name(hive), create);
  for (const auto& part : split_key(key)) {
    if (!node) return nullptr;
    node = child(*node, part, create);
  }
  return node;
}

// The type tag keeps a DWORD 5 and a QWORD 5 apart, which are the same number in JSON.
json encode(const RegValue& v) {
  if (auto* d = std::get_if<uint32_t>(&v)) return {{"type", "dword"}, {"data", *d}};
  if (auto* q = std::get_if<uint64_t>(&v)) return {{"type", "qword"}, {"data", *q}};
  return {{"type", "sz"}, {"data", std::get<std::string>(v)}};
}

// An unknown tag or data of the wrong kind, such as a negative number, reads as no value.
std::optional<RegValue> decode(const json& j) {
  if (!j.is_object() || !j.contains("type") || !j.contains("data")) return std::nullopt;
  const auto& t = j["type"];
  const auto& d = j["data"];
  if (t == "dword" && d.is_number_unsigned()) return RegValue{d.get<uint32_t>()};
  if (t == "qword" && d.is_number_unsigned()) return RegValue{d.get<uint64_t>()};
  if (t == "sz" && d.is_string()) return RegValue{d.get<std::string>()};
  return std::nullopt;
}

}  // namespace

// The status is dropped, so a document that cannot be opened also answers false.
bool TreeRegistry::key_exists(Hive hive, const std::string& key) {
  bool found = false;
  (void)with_tree(false, [&](json& tree) -> Status {
    found = find(tree, hive, key, false) != nullptr;
    return {};
  });
  return found;
}

Status TreeRegistry::create_key(Hive hive, const std::string& key) {
  return with_tree(true, [&](json& tree) -> Status {
    find(tree, hive, key, true);
    return {};
  });
}

Result<std::vector<std::string>> TreeRegistry::subkeys(Hive hive, const std::string& key) {
  std::vector<std::string> names;
  auto st = with_tree(false, [&](json& tree) -> Status {
    json* node = find(tree, hive, key, false);
    if (!node) return fail("The system cannot find the file specified. (os error 2)");
    if (node->contains("keys"))
      for (auto& [k, v] : (*node)["keys"].items()) names.push_back(k);
    return {};
  });
  if (!st) return fail(st.error());
  return names;
}

Status TreeRegistry::delete_tree(Hive hive, const std::string& key) {
  return with_tree(true, [&](json& tree) -> Status {
    auto parts = split_key(key);
    // A key of nothing but backslashes would otherwise mean the hive itself.
    if (parts.empty()) return fail("refusing to delete a hive");
    std::string leaf = parts.back();
    parts.pop_back();
    std::string parent;
    // Joins the parent path again: "A\\B\\C" looks up "A\\B" and erases "C" from it. A single part
    // leaves the parent empty, which finds the hive.
    for (const auto& p : parts) parent += (parent.empty() ? "" : "\\") + p;
    json* node = find(tree, hive, parent, false);
    if (!node || !node->contains("keys")) return fail("The system cannot find the file specified. (os error 2)");
    auto& keys = (*node)["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (ascii_lower(it.key()) == ascii_lower(leaf)) {
        // Erasing invalidates the iterator, so the loop must end here.
        keys.erase(it);
        return {};
      }
    }
    return fail("The system cannot find the file specified. (os error 2)");
  });
}

std::optional<RegValue> TreeRegistry::get_value(Hive hive, const std::string& key, const std::string& name) {
  std::optional<RegValue> out;
  (void)with_tree(false, [&](json& tree) -> Status {
    json* node = find(tree, hive, key, false);
    if (!node || !node->contains("values")) return {};
    for (auto& [k, v] : (*node)["values"].items())
      if (ascii_lower(k) == ascii_lower(name)) out = decode(v);
    return {};
  });
  return out;
}

Status TreeRegistry::set_value(Hive hive, const std::string& key, const std::string& name, const RegValue& value) {
  return with_tree(true, [&](json& tree) -> Status {
    json* node = find(tree, hive, key, true);
    json& values = (*node)["values"];
    if (!values.is_object()) values = json::object();
    // Drops the old entry first: writing "foo" over "Foo" would otherwise leave two entries that
    // match the same name.
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (ascii_lower(it.key()) == ascii_lower(name)) {
        values.erase(it);
        break;
      }
    }
    values[name] = encode(value);
    return {};
  });
}

Status TreeRegistry::delete_value(Hive hive, const std::string& key, const std::string& name) {
  return with_tree(true, [&](json& tree) -> Status {
    json* node = find(tree, hive, key, false);
    if (node && node->contains("values")) {
      auto& values = (*node)["values"];
      for (auto it = values.begin(); it != values.end(); ++it) {
        if (ascii_lower(it.key()) == ascii_lower(name)) {
          values.erase(it);
          return {};
        }
      }
    }
    return fail("The system cannot find the file specified. (os error 2)");
  });
}

nlohmann::json MemoryTreeRegistry::snapshot() {
  std::lock_guard lock(mu_);
  return tree_;
}

// The flag is unused because the tree in memory is itself the store, so edits made before a
// failure stay. The mutex is held while fn runs and is not recursive, so fn must not call this
// registry again.
Status MemoryTreeRegistry::with_tree(bool, const std::function<Status(nlohmann::json&)>& fn) {
  std::lock_guard lock(mu_);
  return fn(tree_);
}

}  // namespace brolt
