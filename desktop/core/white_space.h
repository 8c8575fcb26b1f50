// Trimming by the Unicode White_Space property, as the pages' texts need it
// (a no-break space pasted with a token is still white space).
#pragma once

#include <string>
#include <string_view>

namespace brolt {

std::string trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace brolt
