// The service program's command line: the first argument names a verb; no
// argument, or one that is no verb, runs the system service.
#pragma once

#include <string>
#include <vector>

namespace brolt {

// `args` without the program name. Returns the process's exit status.
int run_command_line(const std::vector<std::string>& args);

}  // namespace brolt
