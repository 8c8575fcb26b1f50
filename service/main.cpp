#include <csignal>

#include "service/command_line.h"

int main(int argc, char** argv) {
  // A closed console or log reader must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  return brolt::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
