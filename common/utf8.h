// UTF-8 encoding of one code point, shared by every text reader.
#pragma once

#include <string>

namespace brolt {

void append_utf8(std::string& out, char32_t cp);

}  // namespace brolt
