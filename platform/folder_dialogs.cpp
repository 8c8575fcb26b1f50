/*
 * Keeps the process-wide picker, revealer and opener behind one mutex; setters swap them and
 * getters hand out shared ownership, so one replaced meanwhile lives on while a caller holds it.
 */
#include "platform/folder_dialogs.h"

#include <mutex>

#include "platform/detached_spawn.h"

namespace brolt {

namespace {
std::mutex g_mu;
std::shared_ptr<FolderPicker> g_picker;
std::shared_ptr<FileRevealer> g_revealer;
std::shared_ptr<FileOpener> g_opener;

class SystemFileOpener final : public FileOpener {
 public:
  Status open(const std::string& path) override { return spawn_detached("xdg-open", {path}); }
};
}  // namespace

void set_folder_picker(std::shared_ptr<FolderPicker> picker) {
  std::lock_guard lock(g_mu);
  g_picker = std::move(picker);
}

std::shared_ptr<FolderPicker> folder_picker() {
  std::lock_guard lock(g_mu);
  return g_picker;
}

void set_file_revealer(std::shared_ptr<FileRevealer> revealer) {
  std::lock_guard lock(g_mu);
  g_revealer = std::move(revealer);
}

std::shared_ptr<FileRevealer> file_revealer() {
  {
    // The lock ends with this block, so the fallback call below never runs with g_mu held.
    std::lock_guard lock(g_mu);
    if (g_revealer) return g_revealer;
  }
  return system_file_revealer();
}

void set_file_opener(std::shared_ptr<FileOpener> opener) {
  std::lock_guard lock(g_mu);
  g_opener = std::move(opener);
}

std::shared_ptr<FileOpener> file_opener() {
  {
    std::lock_guard lock(g_mu);
    if (g_opener) return g_opener;
  }
  // Built once, on the first call that finds none installed; C++ makes that initialization
  // thread-safe without g_mu.
  static auto system = std::make_shared<SystemFileOpener>();
  return system;
}

}  // namespace brolt
