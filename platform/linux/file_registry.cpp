// The registry store shared by both programs: one JSON file in the data
// folder. Writers replace it whole (temporary file and rename), so readers
// need no lock; writers take a lock that only their own account can open,
// with a time limit, and store only when nobody replaced the file meanwhile.
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/json_util.h"
#include "common/program_log.h"
#include "common/safe_folder.h"
#include "platform/registry_tree.h"

namespace brolt {
namespace {

class FileRegistry final : public TreeRegistry {
 public:
  FileRegistry(fs::path path, fs::path lock_path) : path_(std::move(path)), lock_path_(std::move(lock_path)) {}

 protected:
  Status with_tree(bool write, const std::function<Status(nlohmann::json&)>& fn) override {
    if (!write) {
      nlohmann::json tree = std::move(load().tree);
      return fn(tree);
    }
    (void)open_safe_folder(path_.parent_path(), /*make_missing=*/true);
    auto lock = take_private_lock(lock_path_, kRegistryLockWait);
    if (!lock) {
      program_log(fmt::format("[Registry] The registry store was not changed: {}", lock.error()));
      return fail("The registry store is busy: " + lock.error());
    }
    // Another account's program (the desktop, the service) takes its own
    // lock: a file replaced meanwhile is read again and the change redone.
    for (int attempt = 0;; ++attempt) {
      FileStamp before = file_stamp(path_);
      Loaded loaded = load();
      // A store that is there but cannot be read holds values nobody here
      // knows: a tree written from empty would lose them all.
      if (loaded.unreadable) {
        const std::string why = fmt::format(
            "The registry store was not changed: {} cannot be read ({}); it is kept "
            "as it is.",
            path_.filename().string(), *loaded.unreadable);
        program_log("[Registry] " + why);
        return fail(why);
      }
      nlohmann::json& tree = loaded.tree;
      if (auto st = fn(tree); !st) return st;
      if (attempt < 3 && !(file_stamp(path_) == before)) continue;
      return write_file_atomic(path_, tree.dump(2) + "\n", 0664);
    }
  }

 private:
  // The store as a document; one that cannot be used reads as empty, with
  // one log line per version of the file. `unreadable` says why one that is
  // there was not read (refused, an I/O error), as against one read whole
  // that is not a store (which a write replaces).
  struct Loaded {
    nlohmann::json tree = nlohmann::json::object();
    std::optional<std::string> unreadable;
  };
  Loaded load() {
    const FileStamp stamp = file_stamp(path_);
    // One with other names as well that the group may read anyway is read:
    // the next write gives it a file of its own.
    auto text = read_shared_file(path_, kSmallFileMaxBytes, std::nullopt, OtherNames::ReadShared);
    std::string why;
    Loaded loaded;
    if (text) {
      if (auto parsed = parse_json(*text); parsed && parsed->is_object()) return {std::move(*parsed), {}};
      why = "not a JSON object, or nested too deep";
    } else if (!text.error().missing()) {
      why = text.error().message;
      loaded.unreadable = why;
    }
    if (!why.empty()) {
      std::lock_guard lock(mu_);
      if (!(logged_ == stamp)) {
        logged_ = stamp;
        program_log(
            fmt::format("[Registry] {} cannot be used ({}); it reads as empty.", path_.filename().string(), why));
      }
    }
    return loaded;
  }

  static constexpr std::chrono::seconds kRegistryLockWait{5};
  fs::path path_;
  fs::path lock_path_;
  std::mutex mu_;
  FileStamp logged_;
};

}  // namespace

std::unique_ptr<Registry> make_file_registry(fs::path path, fs::path lock_path) {
  return std::make_unique<FileRegistry>(std::move(path), std::move(lock_path));
}

std::unique_ptr<Registry> make_system_registry() { return make_file_registry(registry_store_path()); }

}  // namespace brolt
