// The desktop's folder chooser, "show in folder" and "open with the default
// program": the Qt shell installs its own implementations; without one the
// reveal falls back to the file manager over D-Bus (then xdg-open on the
// folder), a file opens through xdg-open, and no picker is offered.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace brolt {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Blocks until the user chose a folder (its path) or cancelled (none).
  virtual std::optional<std::string> pick_folder(const std::string& title, const std::string& start_dir) = 0;
};

class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  // Opens the file manager at `path`: with the file selected when
  // `select_file`, else showing the folder itself. Does not wait for it.
  virtual Status reveal(const std::string& path, bool select_file) = 0;
};

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Opens `path` with the program the desktop uses for its type. Does not wait.
  virtual Status open(const std::string& path) = 0;
};

void set_folder_picker(std::shared_ptr<FolderPicker> picker);
std::shared_ptr<FolderPicker> folder_picker();  // null when none is installed

void set_file_revealer(std::shared_ptr<FileRevealer> revealer);
std::shared_ptr<FileRevealer> file_revealer();  // the installed one, else the system's

void set_file_opener(std::shared_ptr<FileOpener> opener);
std::shared_ptr<FileOpener> file_opener();  // the installed one, else the system's (xdg-open)

// The system's: org.freedesktop.FileManager1 on the session bus, falling
// back to xdg-open on a folder (never on a file, which would open it).
std::shared_ptr<FileRevealer> system_file_revealer();

}  // namespace brolt
