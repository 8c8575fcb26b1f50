/*
 * Reads the log from start to end in 8 KB blocks and keeps the newest valid lines in a deque. The
 * time taken follows the size of the log, the number of lines held follows the limit. A line cut
 * by a block's edge is completed by the next block, as it is collected outside the read loop.
 */
#include "desktop/core/service_log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/stat.h>

#include "common/paths.h"

namespace brolt {

Result<std::string> read_service_log_tail(const std::filesystem::path& log, std::optional<uint64_t> max_lines) {
  const uint64_t n = max_lines.value_or(500);
  struct stat st {};
  // A log that cannot be examined gives empty text; one that exists but cannot be opened is an
  // error.
  if (::stat(log.c_str(), &st) != 0) return std::string();
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("Failed to open service.log: ") + std::strerror(errno));

  std::deque<std::string> kept;
  std::string line;
  // Lines that are not valid UTF-8 are dropped and do not count towards n. With n = 2 the lines a,
  // b, c leave b and c.
  auto finish_line = [&](bool at_line_feed) {
    if (at_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
    if (n > 0 && valid_utf8(line)) {
      kept.push_back(std::move(line));
      if (kept.size() > n) kept.pop_front();
    }
    // A moved-from string has unspecified content, so it is emptied before the next line.
    line.clear();
  };
  char buffer[8192];
  bool pending = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        finish_line(true);
        pending = false;
      } else {
        line += buffer[i];
        pending = true;
      }
    }
  }
  ::close(fd);
  // Text after the last line feed is a line too: "a\nb" gives two lines, "a\n" one.
  if (pending) finish_line(false);

  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

}  // namespace brolt
