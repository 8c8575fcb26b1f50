#include "desktop/core/service_control/service_log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace brolt {

Result<std::string> read_service_log_tail(const std::filesystem::path& log, std::optional<uint64_t> max_lines) {
  const uint64_t n = max_lines.value_or(500);
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return std::string();
  // The log's folder is writable by other accounts: no link, no FIFO. One
  // with other names as well (a backup's) is read while the group may read
  // it: the service gives it a file of its own within a pass.
  auto opened = open_shared_file(log, O_RDONLY, 0, std::nullopt, OtherNames::ReadShared);
  if (!opened) return fail("Failed to open service.log: " + opened.error().message);
  const int fd = *opened;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::string();
  }

  // Read backwards from the end until n valid lines are found: the cost
  // follows the lines asked for, not the size of the log.
  std::vector<std::string> newest_first;
  if (n == 0) {
    ::close(fd);
    return std::string();
  }
  auto keep = [&](std::string segment, bool ended_by_line_feed) {
    if (ended_by_line_feed && !segment.empty() && segment.back() == '\r') segment.pop_back();
    if (valid_utf8(segment)) newest_first.push_back(std::move(segment));
  };
  off_t pos = st.st_size;
  std::string pending;
  bool at_file_end = true;
  std::vector<char> chunk(64 * 1024);
  while (newest_first.size() < n) {
    auto lf = pending.rfind('\n');
    if (lf == std::string::npos) {
      if (pos == 0) {
        // The file's first line; it ended with a line feed unless it is the only piece.
        if (!at_file_end || !pending.empty()) keep(std::move(pending), !at_file_end);
        break;
      }
      const size_t take = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(chunk.size())));
      ssize_t got;
      do { got = ::pread(fd, chunk.data(), take, pos - static_cast<off_t>(take)); } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(take)) break;  // shrank under us: answer what we have
      pos -= static_cast<off_t>(take);
      pending.insert(0, chunk.data(), take);
      continue;
    }
    std::string segment = pending.substr(lf + 1);
    pending.resize(lf);
    if (at_file_end) {
      // After the last line feed: a line only when something follows it.
      at_file_end = false;
      if (!segment.empty()) keep(std::move(segment), false);
    } else {
      keep(std::move(segment), true);
    }
  }
  ::close(fd);

  std::string out;
  for (size_t i = newest_first.size(); i-- > 0;) {
    out += newest_first[i];
    if (i) out += '\n';
  }
  return out;
}

}  // namespace brolt
