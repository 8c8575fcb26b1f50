#include <csignal>

#include "common/local_zone.h"
#include "common/program_log.h"
#include "common/service_log.h"
#include "service/command_line.h"

int main(int argc, char** argv) {
  // Before any thread: no library's time conversion reads the machine's zone file.
  brolt::settle_libc_zone();
  // A closed console or log reader must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Lines of the code both programs share go to the service log here.
  brolt::set_program_log(brolt::service_log_sink());
  return brolt::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
