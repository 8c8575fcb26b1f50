// The running operating system's own name for itself.
#pragma once

#include <string>

namespace brolt {

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release), else "Linux".
std::string os_release_name();

}  // namespace brolt
