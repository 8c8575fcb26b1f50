// An in-memory registry for tests.
#pragma once

#include "platform/registry_tree.h"

namespace brolt {

using MemoryRegistry = MemoryTreeRegistry;

}  // namespace brolt
