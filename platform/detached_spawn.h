// Starting a program that outlives the caller and is never waited for: its
// own session, standard streams on /dev/null.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace brolt {

// `program` is a path or a name looked up in PATH. An error when it could not
// be started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace brolt
