// The registry store shared by both programs: one JSON file in the data
// folder. Writers replace it whole (temporary file and rename), so readers
// need no lock; writers take a lock that only their own account can open,
// with a time limit, and store only when nobody replaced the file meanwhile.
#include <mutex>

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
      nlohmann::json tree = load();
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
      nlohmann::json tree = load();
      if (auto st = fn(tree); !st) return st;
      if (attempt < 3 && !(file_stamp(path_) == before)) continue;
      return write_file_atomic(path_, tree.dump(2) + "\n", 0664);
    }
  }

 private:
  // The store as a document; one that cannot be used reads as empty, with
  // one log line per version of the file.
  nlohmann::json load() {
    const FileStamp stamp = file_stamp(path_);
    auto text = read_shared_file(path_);
    std::string why;
    if (text) {
      if (auto parsed = parse_json(*text); parsed && parsed->is_object()) return std::move(*parsed);
      why = "not a JSON object, or nested too deep";
    } else if (!text.error().missing()) {
      why = text.error().message;
    }
    if (!why.empty()) {
      std::lock_guard lock(mu_);
      if (!(logged_ == stamp)) {
        logged_ = stamp;
        program_log(
            fmt::format("[Registry] {} cannot be used ({}); it reads as empty.", path_.filename().string(), why));
      }
    }
    return nlohmann::json::object();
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
