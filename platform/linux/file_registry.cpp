// The registry store shared by both programs: one JSON file in the data
// folder, read and rewritten whole under an advisory lock on a companion file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json_util.h"
#include "platform/registry_tree.h"

namespace brolt {
namespace {

class FileRegistry final : public TreeRegistry {
 public:
  explicit FileRegistry(fs::path path) : path_(std::move(path)) {}

 protected:
  Status with_tree(bool write, const std::function<Status(nlohmann::json&)>& fn) override {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    fs::path lock_path = path_;
    lock_path += ".lock";
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
    if (lock_fd >= 0) ::flock(lock_fd, write ? LOCK_EX : LOCK_SH);

    nlohmann::json tree = nlohmann::json::object();
    if (auto text = read_shared_file(path_)) {
      auto parsed = parse_json(*text);
      if (parsed && parsed->is_object()) tree = std::move(*parsed);
    }
    Status st = fn(tree);
    if (st && write) st = write_file_atomic(path_, tree.dump(2) + "\n", 0664);
    if (lock_fd >= 0) ::close(lock_fd);
    return st;
  }

 private:
  fs::path path_;
};

}  // namespace

std::unique_ptr<Registry> make_file_registry(fs::path path) { return std::make_unique<FileRegistry>(std::move(path)); }

}  // namespace brolt
