// What a -wal or -journal file beside usage.db holds that is a log of it, as
// SQLite's own recovery reads it: a member's file linked in at a log's name
// is copied only as far as it is one, whatever its size.
#pragma once

#include <cstdint>
#include <optional>

namespace brolt {

// The length of the log a -wal file (`fd`) holds for a database of
// `page_size` bytes a page, as SQLite's recovery reads it: a header of this
// version and page size whose checksum holds, then the frames whose salts
// and running checksums hold, up to the last that ends a transaction; 0 when
// there is none. Reads no further than the frames that hold.
uint64_t wal_log_bytes(int fd, uint32_t page_size);

// The length of the rollback a -journal file (`fd`) holds for a database of
// `db_pages` pages of `page_size` bytes: the segments that begin with a
// journal's header of that page size, no more records than the file has
// pages; 0 when the first header is none.
uint64_t journal_log_bytes(int fd, uint32_t page_size, uint64_t db_pages);

// The page size in a database file's header (`fd`), when it reads as
// SQLite's.
std::optional<uint32_t> db_page_size(int fd);

}  // namespace brolt
