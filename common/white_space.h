// Trimming by the Unicode White_Space property, as the pages' texts need it
// (a no-break space pasted with a token is still white space).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brolt {

std::string trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// Pieces of `text` between white space and the given ASCII separators, empty
// pieces dropped.
std::vector<std::string> split_at_white_space_and(std::string_view text, std::string_view separators);

}  // namespace brolt
