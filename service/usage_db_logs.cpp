#include "service/usage_db_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "service/lock_holders.h"
#include "service/usage_db_replay.h"

namespace brolt {
namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t native32(const unsigned char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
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

// A write-ahead log as SQLite's recovery reads it.
struct WalRead {
  uint64_t bytes = 0;        // up to the last commit SQLite would play back
  uint64_t sound_bytes = 0;  // up to the last commit of a transaction within its size
  PageImages images;         // the latest image of each page, up to sound_bytes
  uint32_t pages = 0;        // the database's size at that commit
  unsigned char salts[8] = {};
};

WalRead read_wal(int fd, uint32_t page_size) {
  WalRead w;
  unsigned char header[32];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return w;
  const uint32_t magic = be32(header);
  if ((magic & ~1u) != 0x377f0682 || be32(header + 4) != 3007000 || be32(header + 8) != page_size) return w;
  const bool big_endian = (magic & 1) != 0;
  uint32_t sum[2] = {0, 0};
  wal_checksum(big_endian, header, 24, sum);
  if (sum[0] != be32(header + 24) || sum[1] != be32(header + 28)) return w;
  std::memcpy(w.salts, header + 16, sizeof w.salts);
  // The frames up to the first whose salts or running checksum fail, as
  // SQLite's own recovery reads them; the log ends with the last commit. A
  // transaction writes no page past the size its commit gives the database:
  // from one that does, nothing is this database's log.
  std::vector<unsigned char> frame(24 + size_t{page_size});
  PageImages transaction;
  uint32_t highest = 0;
  bool sound = true;
  for (uint64_t at = sizeof header;; at += frame.size()) {
    if (::pread(fd, frame.data(), frame.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(frame.size())) break;
    const uint32_t page = be32(frame.data());
    if (page == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
    wal_checksum(big_endian, frame.data(), 8, sum);
    wal_checksum(big_endian, frame.data() + 24, page_size, sum);
    if (sum[0] != be32(frame.data() + 16) || sum[1] != be32(frame.data() + 20)) break;
    transaction[page] = at + 24;
    highest = std::max(highest, page);
    const uint32_t commit = be32(frame.data() + 4);
    if (commit == 0) continue;
    w.bytes = at + frame.size();
    sound = sound && highest <= commit;
    if (sound) {
      for (const auto& [p, offset] : transaction) w.images[p] = offset;
      w.sound_bytes = w.bytes;
      w.pages = commit;
    }
    transaction.clear();
    highest = 0;
  }
  return w;
}

// A rollback journal as SQLite plays it back when it finds it hot.
struct JournalRead {
  bool header = false;  // a first header SQLite takes
  uint64_t bytes = 0;   // up to the last record it would play back
  uint64_t records = 0;
  uint32_t pages = 0;  // the length the first header gives the file
  PageImages images;   // each page's image, where it lies within that length
};

JournalRead read_journal(int fd, uint32_t page_size, uint64_t db_pages) {
  static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  JournalRead j;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return j;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t record = uint64_t{page_size} + 8;
  // The page holding the lock bytes, which SQLite never journals.
  const uint32_t lock_page = 0x40000000u / page_size + 1;
  std::vector<unsigned char> data(record);
  // Segments, each a header padded to its sector size and its records, as
  // SQLite plays them back: a record whose page number is 0 or whose checksum
  // fails ends the playback; no more records than the file has pages.
  for (uint64_t at = 0; at + 28 <= size;) {
    unsigned char header[28];
    if (::pread(fd, header, sizeof header, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof header)) break;
    const uint32_t count = be32(header + 8), nonce = be32(header + 12), sector = be32(header + 20);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || be32(header + 24) != page_size) break;
    if (sector < 32 || sector > 65536 || (sector & (sector - 1)) != 0) break;
    if (at == 0) {
      j.header = true;
      j.pages = be32(header + 16);
    }
    const uint64_t first = at + sector;
    if (first > size) break;
    uint64_t n = (size - first) / record;
    if (count != 0xffffffff) n = std::min<uint64_t>(n, count);
    n = std::min(n, db_pages - std::min(db_pages, j.records));
    uint64_t played = 0;
    for (; played < n; ++played) {
      const uint64_t offset = first + played * record;
      if (::pread(fd, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size())) break;
      const uint32_t page = be32(data.data());
      uint32_t sum = nonce;
      for (uint32_t i = page_size - 200; i > 0 && i < page_size; i -= 200) sum += data[4 + i];
      if (page == 0 || page == lock_page || sum != be32(data.data() + 4 + page_size)) break;
      if (page <= j.pages) j.images.emplace(page, offset + 4);
    }
    j.records += played;
    if (played > 0) j.bytes = first + played * record;
    if (played < n || j.records >= db_pages) break;
    at = (first + played * record + sector - 1) / sector * sector;
  }
  return j;
}

// The salts the index's header names, when the -shm (`fd`) holds a sound one
// for pages of `page_size` bytes: both copies alike, initialized, of this
// version, its checksum holding (all in this machine's byte order).
std::optional<std::string> index_salts(int fd, uint32_t page_size) {
  unsigned char h[96];
  if (fd < 0 || ::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
  if (std::memcmp(h, h + 48, 48) != 0 || h[12] != 1 || native32(h) != 3007000) return std::nullopt;
  uint16_t page = 0;
  std::memcpy(&page, h + 14, sizeof page);
  if ((page == 1 ? 65536u : page) != page_size) return std::nullopt;
  uint32_t sum[2] = {0, 0};
  wal_checksum(std::endian::native == std::endian::big, h, 40, sum);
  if (sum[0] != native32(h + 40) || sum[1] != native32(h + 44)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(h + 32), 8);
}

// Why the database a log leaves (`pages` long, `images` over the file) is
// not this one, when so: a table or index of the file missing, or at
// another root page, or past its end; or damage the start's own checks
// find there and not in the file alone. Another database of the same
// tables has them at the same root pages, and its pages laid over these
// leave b-trees that lead into pages of this file's, or past its end.
std::optional<std::string> leaves_another_database(int db, uint32_t page_size, uint64_t file_pages, int log,
                                                   uint64_t pages, const PageImages& images, const std::string& name) {
  const auto own = schema_as_replayed(db, page_size, file_pages, -1, {});
  if (!own) return std::nullopt;  // nothing to tell by
  const auto left = schema_as_replayed(db, page_size, pages, log, images);
  const auto kept = [&](const SchemaEntry& e) {
    const int64_t root = std::get<2>(e);
    return left->contains(e) && root >= 1 && static_cast<uint64_t>(root) <= pages;
  };
  if (!left || !std::ranges::all_of(*own, kept))
    return fmt::format("playing it back would leave a database without {}'s tables", name);
  if (auto damage = damage_as_replayed(db, page_size, pages, log, images);
      damage && !damage_as_replayed(db, page_size, file_pages, -1, {})) {
    std::ranges::replace(*damage, '\n', ' ');  // one line in the service's log
    return fmt::format("playing it back would leave {} damaged ({})", name, *damage);
  }
  return std::nullopt;
}

// A file of the place a member of the group may read, opened for reading
// through the judged open (never a link, a FIFO, nor what its owner kept
// from the group); with `same_as`, only that very file. -1 otherwise.
int open_entry(const SharedDbPlace& place, std::string_view suffix, std::optional<FileId> same_as = std::nullopt) {
  auto file = open_judged(place.fd(), place.shown_with(suffix),
                          JudgedOpen{.flags = O_RDONLY, .names = OtherNames::SharedDb, .same_as = same_as});
  return file ? file->fd : -1;
}

// The index at the -shm name while a connection holds it (a lock on its
// dead-man byte), -1 while none does: the next connection then takes that
// byte alone and rebuilds the index from the log, reading none of it, and
// an index older than its log (SQLite never syncs one) is what a power loss
// leaves. Asked by the very file's inode; unreadable locks count as held.
// A member holding that byte to lie gets the index read for that pass: at
// worst the log goes aside whole under a dated name, as their own right to
// write it could do anyway.
int live_index(const SharedDbPlace& place) {
  const int index = open_entry(place, "-shm");
  struct stat st {};
  if (index < 0 || ::fstat(index, &st) != 0) {
    if (index >= 0) ::close(index);
    return -1;
  }
  const auto holders = lock_holders(st.st_ino, kWalIndexDeadManByte);
  if (holders && holders->empty()) {
    ::close(index);
    return -1;
  }
  return index;
}

CompanionLog check_wal(int db, uint32_t page_size, uint64_t file_pages, int log, int index, const std::string& name) {
  CompanionLog c;
  const WalRead w = read_wal(log, page_size);
  c.replays = w.bytes > 0;
  if (!c.replays) return c;
  const auto not_ours = [&](std::string why) {
    c.not_ours = std::move(why);
    return c;
  };
  if (w.sound_bytes == 0) return not_ours("a transaction of it writes pages past the size it gives the database");
  // SQLite names a log's salts in its index before it writes the log: the
  // only live index of this database naming others is one whose log was
  // started over after all of it was in the file, which then needs none of
  // it.
  if (const auto salts = index_salts(index, page_size);
      salts && std::memcmp(salts->data(), w.salts, sizeof w.salts) != 0)
    return not_ours(fmt::format("its index ({}-shm) was kept for another log", name));
  if (w.pages < file_pages)
    return not_ours(fmt::format("playing it back would cut {} from {} to {} pages", name, file_pages, w.pages));
  if (auto other = leaves_another_database(db, page_size, file_pages, log, w.pages, w.images, name))
    return not_ours(*other);
  c.bytes = w.sound_bytes;
  if (w.sound_bytes < w.bytes)
    c.not_ours = "a later transaction of it writes pages past the size it gives the database";
  return c;
}

CompanionLog check_journal(int db, uint32_t page_size, uint64_t file_pages, int log, const std::string& name) {
  CompanionLog c;
  const JournalRead j = read_journal(log, page_size, file_pages);
  c.replays = j.header;
  if (!c.replays) return c;
  if (j.records == 0) {
    c.not_ours = "a journal's header without a record to play back";
    return c;
  }
  // A rollback journal's header gives the file the length it had when the
  // transaction began, which its first page said then (its image in the
  // journal, or the file's own when the writer never changed it), where
  // that page's count is valid (its "valid for" stamp is its change
  // counter's).
  unsigned char first[100];
  const auto image = j.images.find(1);
  const bool read = image != j.images.end()
                        ? ::pread(log, first, sizeof first, static_cast<off_t>(image->second)) == sizeof first
                        : ::pread(db, first, sizeof first, 0) == sizeof first;
  if (read && be32(first + 92) == be32(first + 24) && be32(first + 28) != 0 && be32(first + 28) != j.pages) {
    c.not_ours =
        fmt::format("its header gives {} {} pages where its first page said {}", name, j.pages, be32(first + 28));
    return c;
  }
  if (auto other = leaves_another_database(db, page_size, file_pages, log, j.pages, j.images, name)) {
    c.not_ours = *other;
    return c;
  }
  c.bytes = j.bytes;
  return c;
}

}  // namespace

namespace {

std::optional<uint32_t> page_size_in(const unsigned char (&header)[100]) {
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return std::nullopt;
  const uint32_t size = (uint32_t{header[16]} << 8) | header[17];
  const uint32_t page = size == 1 ? 65536 : size;
  if (!page_size_ok(page)) return std::nullopt;
  return page;
}

}  // namespace

std::optional<uint32_t> db_page_size(int fd) {
  unsigned char header[100];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  return page_size_in(header);
}

uint64_t wal_log_bytes(int fd, uint32_t page_size) { return read_wal(fd, page_size).bytes; }

uint64_t journal_log_bytes(int fd, uint32_t page_size, uint64_t db_pages) {
  return read_journal(fd, page_size, db_pages).bytes;
}

CompanionLog companion_log(const SharedDbPlace& place, std::string_view suffix, std::optional<FileId> db_file) {
  CompanionLog c;
  const int db = open_entry(place, "", db_file);
  const int log = open_entry(place, suffix);
  const int index = suffix == "-wal" ? live_index(place) : -1;
  struct stat st {};
  struct stat log_st {};
  const auto page =
      db >= 0 && log >= 0 && ::fstat(db, &st) == 0 && ::fstat(log, &log_st) == 0 ? db_page_size(db) : std::nullopt;
  if (page) {
    const uint64_t file_pages = static_cast<uint64_t>(st.st_size) / *page;
    c = suffix == "-wal" ? check_wal(db, *page, file_pages, log, index, place.name)
                         : check_journal(db, *page, file_pages, log, place.name);
    c.log = file_id(log_st);
  }
  for (int fd : {db, log, index})
    if (fd >= 0) ::close(fd);
  return c;
}

uint32_t index_frames_missing(const SharedDbPlace& place) {
  const int index = open_entry(place, "-shm");
  const int log = open_entry(place, "-wal");
  unsigned char h[100] = {};
  unsigned char header[32] = {};
  struct stat st {};
  const bool read_index = index >= 0 && ::pread(index, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  const bool read_log = log >= 0 && ::fstat(log, &st) == 0 &&
                        ::pread(log, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  uint16_t page = 0;
  std::memcpy(&page, h + 14, sizeof page);
  const uint32_t page_size = page == 1 ? 65536 : page;
  const auto salts = read_index ? index_salts(index, page_size) : std::nullopt;
  for (int fd : {index, log})
    if (fd >= 0) ::close(fd);
  if (!salts) return 0;
  const uint32_t frames = native32(h + 16), backfilled = native32(h + 96);
  if (frames <= backfilled) return 0;
  const uint64_t needed = 32 + uint64_t{frames} * (24 + page_size);
  if (read_log && static_cast<uint64_t>(st.st_size) >= needed && std::memcmp(salts->data(), header + 16, 8) == 0)
    return 0;
  return frames - backfilled;
}

std::optional<ReplayView> open_file_pages(const SharedDbPlace& place, FileId db_file) {
  const int db = open_entry(place, "", db_file);
  struct stat st {};
  const auto page = db >= 0 && ::fstat(db, &st) == 0 ? db_page_size(db) : std::nullopt;
  if (!page) {
    if (db >= 0) ::close(db);
    return std::nullopt;
  }
  return ReplayView::open(db, *page, static_cast<uint64_t>(st.st_size) / *page, -1, {});
}

bool index_of_log_at_name(int index, const SharedDbPlace& place) {
  unsigned char header[32];
  const int log = open_entry(place, "-wal");
  const bool read = log >= 0 && ::pread(log, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  if (log >= 0) ::close(log);
  const auto salts = read ? index_salts(index, be32(header + 8)) : std::nullopt;
  return salts && std::memcmp(salts->data(), header + 16, 8) == 0;
}

std::optional<ReplayView> open_as_recovered(Db& db, const SharedDbPlace& place) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&file)) != SQLITE_OK ||
      !file || !file->pMethods)
    return std::nullopt;
  unsigned char header[100];
  sqlite3_int64 size = 0;
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
      file->pMethods->xFileSize(file, &size) != SQLITE_OK)
    return std::nullopt;
  const auto page = page_size_in(header);
  if (!page) return std::nullopt;
  // The log at the name, only while it is the one the connection has open
  // (SQLite's own opens judged that one). It holds no lock of this
  // process's: its descriptor is the view's to close.
  const auto connection_log = shared_db_log_file(db);
  if (!connection_log) return std::nullopt;
  const int log = open_entry(place, "-wal", connection_log);
  if (log < 0) return std::nullopt;
  WalRead w = read_wal(log, *page);
  const uint64_t pages = w.sound_bytes > 0 ? w.pages : static_cast<uint64_t>(size) / *page;
  return ReplayView::open(file, *page, pages, log, std::move(w.images));
}

}  // namespace brolt
