// Random (version 4) UUIDs, from the system's UUID library.
#pragma once

#include <string>

namespace brolt {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string new_uuid_v4();

// The same 32 lower-case hexadecimal digits without the dashes.
std::string new_uuid_v4_hex();

}  // namespace brolt
