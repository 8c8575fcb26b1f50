#include "platform/folder_dialogs.h"

#include <mutex>

namespace brolt {

namespace {
std::mutex g_mu;
std::shared_ptr<FolderPicker> g_picker;
std::shared_ptr<FileRevealer> g_revealer;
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
    std::lock_guard lock(g_mu);
    if (g_revealer) return g_revealer;
  }
  return system_file_revealer();
}

}  // namespace brolt
