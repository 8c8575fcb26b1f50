#include "common/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "common/local_zone.h"
#include "common/paths.h"
#include "common/safe_folder.h"

namespace brolt {
namespace {

std::mutex g_mu;
Clock* g_clock = nullptr;
std::atomic<bool> g_echo{true};
FileStamp g_left;  // a log with other names left as it is, as last told

void rotate_if_large(int dir, const fs::path& path) {
  const std::string name = path.filename().string();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<uint64_t>(st.st_size) < kServiceLogRotateBytes) return;
  ::renameat(dir, name.c_str(), dir, (name + ".1").c_str());
}

// With g_mu held: the log given a file of its own when it has other names
// (an administrator's `cp -al`), the other names keeping the old one; the
// line to tell, if any. One that stays is told once.
std::string take_own_log_name(const fs::path& path, bool& given) {
  const OwnNameOutcome own = give_own_name(path, kServiceLogRotateBytes * 2);
  given = own.kind == OwnNameOutcome::Kind::Given;
  const FileStamp stamp = file_stamp(path);
  std::string line;
  if (given || (own.kind == OwnNameOutcome::Kind::Refused && !(stamp == g_left))) line = own_name_line(path, own);
  g_left = own.kind == OwnNameOutcome::Kind::Refused ? stamp : FileStamp{};
  return line;
}

}  // namespace

void keep_service_log_name() {
  std::string line;
  {
    // Under the writers' lock: no line goes into the old file after the copy.
    std::lock_guard lock(g_mu);
    bool given = false;
    line = take_own_log_name(service_log_path(), given);
  }
  if (!line.empty()) append_service_log(line);
}

void append_service_log(std::string_view message) {
  std::lock_guard lock(g_mu);
  Clock& clock = g_clock ? *g_clock : real_clock();
  const fs::path path = service_log_path();
  // Made when missing, never past a link another account owns on the way;
  // in the service, the folder it pinned.
  auto folder = open_data_folder(/*make_missing=*/true);
  if (folder) rotate_if_large(folder->fd(), path);

  // The stamps are in the zone the billing cycle is computed in, read anew
  // for every line, so the dates a line names and its stamp agree.
  const std::string stamp = format_local(local_now(clock));
  // A machine zone that names no zone is told once, before the first line
  // stamped in UTC for it.
  std::vector<std::string_view> messages;
  const auto notice = take_local_zone_notice();
  if (notice) messages.emplace_back(*notice);
  messages.push_back(message);

  // The folder is writable by desktop users: never follow a link or write
  // into a file that is hard-linked elsewhere.
  const auto open_log = [&] {
    return folder ? open_shared_file_at(folder->fd(), path, O_WRONLY | O_APPEND | O_CREAT, 0664)
                  : SharedFileResult<int>(std::unexpected(SharedFileError{ELOOP, folder.error()}));
  };
  auto opened = open_log();
  // Other names as well: the log goes on in a file of its own.
  std::string renamed;
  if (!opened && opened.error().code == EMLINK) {
    bool given = false;
    renamed = take_own_log_name(path, given);
    if (given) opened = open_log();
  }
  if (!renamed.empty()) messages.insert(messages.end() - 1, renamed);
  if (opened) {
    int fd = *opened;
    std::string lines;
    for (auto m : messages) {
      lines += "[" + stamp + "] ";
      lines.append(m);
      lines.push_back('\n');
    }
    write_all(fd, lines);
    ::close(fd);
  }

  if (g_echo.load()) {
    std::string echo;
    for (auto m : messages) {
      echo += "[" + stamp.substr(stamp.size() - 8) + "] ";
      echo.append(m);
      echo.push_back('\n');
    }
    write_all(STDOUT_FILENO, echo);
  }
}

std::function<void(std::string_view)> service_log_sink() {
  return [](std::string_view line) { append_service_log(line); };
}

void set_service_log_clock(Clock* clock) {
  std::lock_guard lock(g_mu);
  g_clock = clock;
}

void set_service_log_echo(bool enabled) { g_echo.store(enabled); }

}  // namespace brolt
