// The file a download is written into until every byte is there:
// "<name>.part" beside the destination. It is always a new file of our
// own, so nothing planted at that name (a link to another file, a file of
// another account) is ever written through.
#pragma once

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

fs::path partial_path(const fs::path& destination);

// Creates the partial file of `destination` exclusively and returns its
// descriptor (open for writing). A leftover partial file of this account is
// replaced; a link, another account's file or anything that is not a file
// is refused, and so is a folder that belongs to an account other than this
// one or root. The error is the reason alone.
Result<int> create_partial_file(const fs::path& destination);

}  // namespace brolt
