#include "common/config_file.h"

#include <utility>

#include "common/paths.h"

namespace brolt {

ConfigFileRead read_config_file() {
  const fs::path path = config_path();
  FileStamp before = file_stamp(path);
  auto text = read_shared_file(path);
  if (!text) {
    if (text.error().missing()) return {ConfigFileRead::State::Missing, {}, {}};
    return {ConfigFileRead::State::Refused, text.error().message, before};
  }
  // The stamp of what was read: a writer that replaced it meanwhile shows.
  FileStamp after = file_stamp(path);
  return {ConfigFileRead::State::Text, std::move(*text), after == before ? after : FileStamp{}};
}

}  // namespace brolt
