// Whether a program may be run with more rights than its owner's: only when
// nobody but root can change it or any folder above it.
#pragma once

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

// The program and every folder above it must be changeable by root alone (a
// world-writable folder only when sticky and the entry in it belongs to
// root). The error says which path fails and why.
Status check_root_only_path(const fs::path& program);

}  // namespace brolt
