#include "service/usage_db_logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace brolt {
namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool page_size_ok(uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// SQLite's running checksum over 32-bit words in the log's byte order.
void wal_checksum(bool big_endian, const unsigned char* data, size_t bytes, uint32_t sum[2]) {
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint32_t a = big_endian ? be32(data + i) : __builtin_bswap32(be32(data + i));
    const uint32_t b = big_endian ? be32(data + i + 4) : __builtin_bswap32(be32(data + i + 4));
    sum[0] += a + sum[1];
    sum[1] += b + sum[0];
  }
}

}  // namespace

std::optional<uint32_t> db_page_size(int fd) {
  unsigned char header[100];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SQLite format 3", 16) != 0)
    return std::nullopt;
  const uint32_t size = (uint32_t{header[16]} << 8) | header[17];
  const uint32_t page = size == 1 ? 65536 : size;
  if (!page_size_ok(page)) return std::nullopt;
  return page;
}

uint64_t wal_log_bytes(int fd, uint32_t page_size) {
  unsigned char header[32];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 0;
  const uint32_t magic = be32(header);
  if ((magic & ~1u) != 0x377f0682 || be32(header + 4) != 3007000 || be32(header + 8) != page_size) return 0;
  const bool big_endian = (magic & 1) != 0;
  uint32_t sum[2] = {0, 0};
  wal_checksum(big_endian, header, 24, sum);
  if (sum[0] != be32(header + 24) || sum[1] != be32(header + 28)) return 0;
  // The frames up to the first whose salts or running checksum fail, as
  // SQLite's own recovery reads them; the log ends with the last commit.
  std::vector<unsigned char> frame(24 + size_t{page_size});
  uint64_t end = 0;
  for (uint64_t at = sizeof header;; at += frame.size()) {
    if (::pread(fd, frame.data(), frame.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(frame.size())) break;
    if (be32(frame.data()) == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
    wal_checksum(big_endian, frame.data(), 8, sum);
    wal_checksum(big_endian, frame.data() + 24, page_size, sum);
    if (sum[0] != be32(frame.data() + 16) || sum[1] != be32(frame.data() + 20)) break;
    if (be32(frame.data() + 4) != 0) end = at + frame.size();
  }
  return end;
}

uint64_t journal_log_bytes(int fd, uint32_t page_size, uint64_t db_pages) {
  static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t record = uint64_t{page_size} + 8;
  uint64_t end = 0, records = 0;
  // Segments, each a header padded to its sector size and its records, as
  // SQLite plays them back; no more records than the file has pages.
  for (uint64_t at = 0; at + 28 <= size;) {
    unsigned char header[28];
    if (::pread(fd, header, sizeof header, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof header)) break;
    const uint32_t count = be32(header + 8), sector = be32(header + 20);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || be32(header + 24) != page_size) break;
    if (sector < 32 || sector > 65536 || (sector & (sector - 1)) != 0) break;
    const uint64_t first = at + sector;
    if (first > size) break;
    uint64_t n = (size - first) / record;
    if (count != 0xffffffff) n = std::min<uint64_t>(n, count);
    n = std::min(n, db_pages - records);
    records += n;
    end = first + n * record;
    if (records == db_pages) break;
    at = (end + sector - 1) / sector * sector;
  }
  return end;
}

}  // namespace brolt
