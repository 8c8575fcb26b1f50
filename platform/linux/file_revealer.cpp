/*
 * Shows a file or folder in the desktop's file manager. It first asks the file manager service
 * over the user's D-Bus, which can point at the item itself. If that call fails, it starts
 * xdg-open on a folder, which can only open the place that holds the item.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/folder_dialogs.h"

extern char** environ;

namespace brolt {

namespace {

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so a byte above 127 is neither passed to isalnum as a negative value nor used as a
  // negative index into hex. A UTF-8 character becomes one escape per byte: "é" gives "%C3%A9".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool show_over_dbus(const std::string& path, bool select_file) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string uri = file_uri(path);
  // The signature "ass" is an array of strings followed by one string, so the array's count, 1,
  // goes before the URI.
  int rc = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                              "org.freedesktop.FileManager1", select_file ? "ShowItems" : "ShowFolders", &err, &reply,
                              "ass", 1, uri.c_str(), "");
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_unref(bus);
  return rc >= 0;
}

class SystemFileRevealer final : public FileRevealer {
 public:
  Status reveal(const std::string& path, bool select_file) override {
    if (show_over_dbus(path, select_file)) return {};
    std::string folder = path;
    if (select_file) {
      auto slash = folder.rfind('/');
      // "/a/b.txt" gives "/a"; "/b.txt" has its last slash at 0 and gives "/" instead of an empty
      // path.
      folder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    }
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", folder.c_str(), nullptr};
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return fail(std::strerror(rc));
    // Not waited for by the caller; reaped here so it leaves no zombie.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<FileRevealer> system_file_revealer() {
  static auto revealer = std::make_shared<SystemFileRevealer>();
  return revealer;
}

}  // namespace brolt
