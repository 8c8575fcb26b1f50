// How Windows reads back the texts we build for it, written from its
// documented rules: a command line split into arguments (CommandLineToArgvW
// and the C runtime, after the program name), a single-quoted PowerShell
// literal, and an -EncodedCommand argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brolt::test {

std::vector<std::string> windows_split_arguments(std::string_view command_line);

// The value of the single-quoted literal that starts at `text[pos]` ('…' with
// '' for a quote); none when there is no closed literal there.
std::optional<std::string> powershell_literal_at(std::string_view text, size_t pos);

// The script inside an -EncodedCommand argument (Base64 of UTF-16LE).
std::optional<std::string> powershell_decoded(std::string_view encoded);

}  // namespace brolt::test
