// Windows command lines built as exact text: one argument quoted so that the
// program's argument parser (CommandLineToArgvW, the C runtime) reads it back
// unchanged, whole command lines, and PowerShell literals and encoded scripts.
// These texts are only ever run on Windows; here they are built and tested.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brolt {

// `arg` as one element of a Windows command line: left as it is when it has
// no blank and no double quote, else enclosed in double quotes with the
// backslashes before a quote (and at the end) doubled and the quote escaped.
// `always_quote` encloses it even when that is not needed (a program path).
std::string windows_quote_arg(std::string_view arg, bool always_quote = false);

// The elements of `args`, each quoted as above, joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& args);

// A text inside a single-quoted PowerShell string: every quote that ends such
// a string doubled (' and the typographic ‘ ’ ‚ ‛, which PowerShell also
// takes as single quotes).
std::string powershell_quote(std::string_view text);

// `-EncodedCommand` form of a script: Base64 of its UTF-16LE text.
std::string powershell_encoded(std::string_view script);

}  // namespace brolt
