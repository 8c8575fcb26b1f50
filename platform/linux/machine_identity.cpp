/*
 * Reads the machine id from the first usable of two files, and the host name, giving none instead
 * of unusable text.
 */
#include "platform/machine_identity.h"

#include <limits.h>
#include <unistd.h>

#include "common/files.h"
#include "common/text.h"

namespace brolt {

std::optional<std::string> read_machine_guid_from(const fs::path& primary, const fs::path& secondary) {
  for (const fs::path& p : {primary, secondary}) {
    auto text = read_file(p);
    if (!text || !valid_utf8(*text)) continue;
    while (!text->empty() && text->back() == '\0') text->pop_back();
    // A blank file counts as absent, so the next is tried; whitespace around a real id is kept.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) continue;
    return *text;
  }
  return std::nullopt;
}

std::optional<std::string> read_machine_guid() {
  return read_machine_guid_from("/etc/machine-id", "/var/lib/dbus/machine-id");
}

std::optional<std::string> computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back so that a truncated name still ends in zero.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  std::string name(buf);
  if (!valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace brolt
