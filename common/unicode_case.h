// Lower-casing of UTF-8 text for keyword matching: adapter names, ISP and
// city names are often not ASCII ("TÜRK TELEKOM").
#pragma once

#include <string>
#include <string_view>

namespace brolt {

// Full Unicode lower case: every letter, not just A-Z; "İ" becomes "i" plus a
// combining dot, as the Unicode full mapping says. Bytes that are not UTF-8
// are kept as they are.
std::string lower_unicode(std::string_view text);

}  // namespace brolt
