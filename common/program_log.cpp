/*
 * Sends each log line to the sink set, or to standard output without one.
 */
#include "common/program_log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/files.h"

namespace brolt {
namespace {

std::mutex g_mu;
LogSink g_sink;

}  // namespace

void program_log(std::string_view line) {
  LogSink sink;
  {
    // The copy is called outside the lock, so a sink may call back here without deadlock.
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  (void)write_all(STDOUT_FILENO, out);
}

void set_program_log(LogSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace brolt
