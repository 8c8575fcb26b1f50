/*
 * Looks up running processes through /proc: when one started, which file it runs, and which have a
 * given name. A process can end between any two reads, so a file that cannot be read gives an
 * empty result or is passed over. The service finds its own file name through the same lookup,
 * with its own pid.
 */
#include "platform/process_info.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <cstdlib>
#include <string_view>

#include "common/files.h"

namespace brolt {
namespace {

class ProcProcessInfo final : public ProcessInfo {
 public:
  // The value is in clock ticks since boot, so it serves for comparing and is not a date.
  std::optional<uint64_t> start_time(uint32_t pid) override {
    auto stat = read_file(fmt_path(pid, "stat"));
    if (!stat) return std::nullopt;
    // The command name in parentheses may itself hold spaces and parentheses;
    // the fields after it start behind the last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    // Field 3 (state) is the first after the name; the start time is field 22.
    int field = 2;
    size_t pos = 0;
    while (field < 22) {
      while (pos < rest.size() && rest[pos] == ' ') ++pos;
      size_t end = rest.find(' ', pos);
      // More fields follow the 22nd, so one without a space after it means cut-off text.
      if (end == std::string_view::npos) return std::nullopt;
      ++field;
      if (field == 22) {
        std::string value(rest.substr(pos, end - pos));
        char* stop = nullptr;
        unsigned long long v = std::strtoull(value.c_str(), &stop, 10);
        // Digits must fill the whole field.
        if (value.empty() || *stop != '\0') return std::nullopt;
        return v;
      }
      pos = end;
    }
    return std::nullopt;
  }

  std::optional<std::string> image_path(uint32_t pid) override {
    char buf[4096];
    ssize_t n = ::readlink(fmt_path(pid, "exe").c_str(), buf, sizeof buf);
    // readlink adds no null and cuts long paths silently, so a full buffer counts as cut off.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    std::string path(buf, static_cast<size_t>(n));
    // A program replaced by a package upgrade still runs from the old file.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
  }

 private:
  static std::string fmt_path(uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }
};

}  // namespace

ProcessInfo& system_process_info() {
  static ProcProcessInfo info;
  return info;
}

std::vector<uint32_t> processes_named(std::string_view name, const fs::path& proc_root) {
  std::vector<uint32_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
    std::string leaf = entry.path().filename().string();
    uint32_t pid = 0;
    auto [end, err] = std::from_chars(leaf.data(), leaf.data() + leaf.size(), pid);
    // The whole name must be a number: "self" and "12a" are passed over.
    if (leaf.empty() || err != std::errc() || end != leaf.data() + leaf.size()) continue;
    auto comm = read_shared_file(entry.path() / "comm", 64);
    if (!comm) continue;
    std::string_view text = *comm;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // The kernel keeps at most 15 bytes of a program's name in comm, so a longer `name` finds
    // nothing.
    if (text == name) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// 0 is refused because kill() would take it as the caller's own process group.
bool kill_process(uint32_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

// "/usr/bin/foo" gives "foo"; a path ending in a slash comes back whole.
std::string image_file_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  std::string leaf = path.substr(slash + 1);
  return leaf.empty() ? path : leaf;
}

std::string own_image_name() {
  auto path = system_process_info().image_path(static_cast<uint32_t>(::getpid()));
  if (!path) return "brolt-service.exe";
  return image_file_name(*path);
}

}  // namespace brolt
