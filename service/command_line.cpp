#include "service/command_line.h"

#include "service/service_host.h"

namespace brolt {

int run_command_line(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const std::string& verb = args[0];
    if (verb == "daemon" || verb == "--daemon" || verb == "standalone" || verb == "--standalone")
      return run_console_loop();
  }
  return run_service_dispatcher();
}

}  // namespace brolt
