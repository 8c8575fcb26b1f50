// The one read of config.json for both programs. The desktop owns the file and
// every account in the users group may write it, so it is opened as hostile
// input: no link, FIFO, file linked elsewhere or file over the small-file cap
// (read_shared_file). Its readers parse the text depth-limited (parse_json).
#pragma once

#include <string>

#include "common/files.h"

namespace brolt {

struct ConfigFileRead {
  enum class State { Missing, Refused, Text };
  State state = State::Missing;
  std::string text;  // the content, or why it was refused, for a log line
  FileStamp stamp;   // which file was read: none when a writer replaced it meanwhile
};

ConfigFileRead read_config_file();

}  // namespace brolt
