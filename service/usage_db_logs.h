// What a -wal or -journal file beside usage.db holds that is a log of it, as
// SQLite's own recovery reads it: a member's file linked in at a log's name
// is copied only as far as it is one, whatever its size, and a log that is
// one only by its header, or another database's, is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/shared_db.h"
#include "common/sqlite.h"
#include "service/usage_db_replay.h"

namespace brolt {

// The length of the log a -wal file (`fd`) holds for a database of
// `page_size` bytes a page, as SQLite's recovery reads it: a header of this
// version and page size whose checksum holds, then the frames whose salts
// and running checksums hold, up to the last that ends a transaction; 0 when
// there is none. Reads no further than the frames that hold.
uint64_t wal_log_bytes(int fd, uint32_t page_size);

// The length of the rollback a -journal file (`fd`) holds for a database of
// `db_pages` pages of `page_size` bytes, as SQLite plays it back: the
// segments that begin with a journal's header of that page size, each with
// its records up to the first whose page number or checksum SQLite would
// stop at, no more records than the file has pages; 0 when there is no
// record.
uint64_t journal_log_bytes(int fd, uint32_t page_size, uint64_t db_pages);

// The page size in a database file's header (`fd`), when it reads as
// SQLite's.
std::optional<uint32_t> db_page_size(int fd);

// What the companion `suffix` ("-wal" or "-journal") of the database at
// `place` would do to it, played back as SQLite plays it back.
struct CompanionLog {
  // SQLite would change the file by it (a commit to play back; a journal's
  // header, which also sets the file's length).
  bool replays = false;
  // How much of it is a log of this database: 0 when none is.
  uint64_t bytes = 0;
  // Why what SQLite would play back is not (all) this database's, when so.
  std::string not_ours;
  // The file judged: a copy of `bytes` of it copies that file or none.
  std::optional<FileId> log;
};

// A log is this database's only when what SQLite would play back of it
// checks out against the file:
// - a write-ahead log: its header and frames hold (wal_log_bytes); each
//   transaction's pages lie within the size its commit gives the database
//   (what follows one that does not is not played); an index beside it
//   (-shm) that a connection holds, with a sound header, names this log's
//   salts (SQLite writes a new log's salts there before it writes the log;
//   one no connection holds is rebuilt from the log, never read, as after a
//   crash that left it older than its log); playing it back cuts the file
//   short of none of its pages (these databases never shrink); and the
//   database it leaves holds every table and index of the file, at the same
//   root page, with no damage the start's own checks find
//   (damage_as_replayed) that the file alone does not have.
// - a rollback journal: at least one record SQLite would play back; the
//   length its header gives the file is the one the file's first page said
//   when the transaction began; and the database it leaves (the records'
//   pages over the file's, that length) holds every table and index of the
//   file, at the same root page, with no damage the file alone does not
//   have.
// A file whose own schema cannot be read cannot tell: its log is believed.
// Reads through descriptors it opens (open_judged) and closes at the place's
// names: only while nothing in this process has the database open. With
// `db_file`, the database read is that file or none (then no log is ours).
CompanionLog companion_log(const SharedDbPlace& place, std::string_view suffix,
                           std::optional<FileId> db_file = std::nullopt);

// What the index at the place's -shm name counts that the log at the -wal
// name does not hold: the frames past those written into the file, when
// that log ends before them or is another log (its salts). 0 when it holds
// them, or there is no sound index.
uint32_t index_frames_missing(const SharedDbPlace& place);

// The database at `place` from the file's own pages alone, as a copy's
// source: the file `db_file` judged before, or none. Reads through a
// descriptor it opens (open_judged) at the place's name: only while nothing
// in this process has the database open.
std::optional<ReplayView> open_file_pages(const SharedDbPlace& place, FileId db_file);

// Whether the index `index` (a -shm file's descriptor) is one SQLite keeps
// for the log at the place's -wal name: a sound header naming that log's
// salts, as SQLite's recovery writes it over the log.
bool index_of_log_at_name(int index, const SharedDbPlace& place);

// The database `db` has open, as SQLite's recovery reads it with the log at
// the place's -wal name, whatever index lies beside (-shm): the frames whose
// checks hold, up to the last commit of a transaction within its size, over
// the file's own pages, which are read through the connection's own handle
// of the file. Every commit that reached that log is there, whichever index
// it went through. The log read is the one the connection has open, or none.
// Nullopt when the file cannot be read so.
std::optional<ReplayView> open_as_recovered(Db& db, const SharedDbPlace& place);

}  // namespace brolt
