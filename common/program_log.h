// Where code shared by both programs writes a log line: brolt-service points
// it at its service log at start; the desktop keeps the default, standard
// output, where its other log lines go.
#pragma once

#include <functional>
#include <string_view>

namespace brolt {

using LogSink = std::function<void(std::string_view)>;

void program_log(std::string_view line);

// Replaces the sink; an empty one restores standard output.
void set_program_log(LogSink sink);

}  // namespace brolt
