#include <csignal>

#include "common/program_log.h"
#include "common/service_log.h"
#include "service/command_line.h"

int main(int argc, char** argv) {
  // A closed console or log reader must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Lines of the code both programs share go to the service log here.
  brolt::set_program_log(brolt::service_log_sink());
  return brolt::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
