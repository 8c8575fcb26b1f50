// Standard Base64 (RFC 4648, with padding), as used by signature files and
// encoded PowerShell commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brolt {

std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, whole quads, padding only at the end.
// Missing padding is accepted (a key given without its trailing '=').
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace brolt
