// SQLite files in the shared data folder (usage.db), which every account of
// the users' group can write: both programs open them only through these.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/paths.h"
#include "common/result.h"
#include "common/safe_folder.h"
#include "common/sqlite.h"

namespace brolt {

// The files SQLite keeps beside a database, by the suffix of their names.
inline constexpr const char* kDbCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// A database's name in a folder open_safe_folder reached: every look at the
// file and its companions, every step on their names and SQLite's own opens
// go through that walk's descriptor, never by the path again.
struct SharedDbPlace {
  std::shared_ptr<const SafeFolder> folder;
  std::string name;  // the file's own name: "usage.db"
  fs::path shown;    // the path as asked, for messages

  int fd() const { return folder->fd(); }
  // `name` with `suffix` ("-wal", ".corrupt-…"): a name in the folder.
  std::string with(std::string_view suffix) const { return name + std::string(suffix); }
  fs::path shown_with(std::string_view suffix) const;
  // Another name in the same folder, as the path shows it.
  fs::path shown_name(std::string_view other) const { return shown.parent_path() / other; }
  // The same folder, another file in it.
  SharedDbPlace sibling(const std::string& other) const { return {folder, other, shown_name(other)}; }
  // What SQLite opens it by: a name below /proc/self/fd/<folder>.
  std::string sqlite_name(std::string_view suffix = "") const;
};

// Walks the folder of `path` (refused as open_safe_folder refuses it, which
// makes it when `make_missing`); the file's own name is left as it is.
// `err`, when given, takes the errno of a failure.
Result<SharedDbPlace> reach_shared_db(const fs::path& path, bool make_missing = false, int* err = nullptr);

// What fstatat finds at one name of a shared database (the file or a
// companion, by `suffix`); a link is not followed.
struct SharedDbEntry {
  enum class Kind {
    Absent,
    Own,        // a regular file with one link
    MoreNames,  // a regular file with other names (hard links) as well
    Foreign,    // a link, a FIFO, a folder, a device: nothing SQLite may open
  } kind = Kind::Absent;
  std::string problem;  // for MoreNames and Foreign: "<path> has 2 links", "<path> is a link, not followed"
};
SharedDbEntry inspect_shared_db_entry(const SharedDbPlace& place, std::string_view suffix = "");
// The same at a path, its folder walked first (a refused walk finds nothing).
SharedDbEntry inspect_shared_db_entry(const fs::path& path);

// The database and each of its companions must be a regular file with one
// link, or absent: a link would have SQLite write into its target, a FIFO or
// a device would block it. Looked at by fstatat alone, never through a
// descriptor of the file: closing one of a file this process has open
// through SQLite would drop that connection's locks.
Status check_shared_db_files(const SharedDbPlace& place);
Status check_shared_db_files(const fs::path& path);

// A regular file at a name of the database (by `suffix`) that the data
// group could not read (read_as_shared: root-only, another user's private
// file): what its owner kept from the group is none of ours, and nothing of
// it may reach a file the group reads. Its problem, "<path> is not readable
// by the data group"; nothing for one the group reads, or no regular file.
// No descriptor that reads the file is opened (entry_read_as_shared).
std::optional<std::string> unshared_db_entry(const SharedDbPlace& place, std::string_view suffix = "");
// The same for the database and each of its companions: the first problem.
Status check_shared_db_readers(const SharedDbPlace& place);

// Whether a name of the database (by `suffix`) holds an entry of any kind (a
// link is not followed).
bool shared_db_entry_exists(const SharedDbPlace& place, std::string_view suffix = "");
bool shared_db_entry_exists(const fs::path& path);

// check_shared_db_files and check_shared_db_readers, then SQLite's open
// with `flags` through the walked folder (folder_vfs.h): a folder swapped on
// the way after the walk leads the open nowhere new, and a link at the
// file's own name is refused. A read-write connection commits only while
// the name still names its file, the log it writes is still the log at the
// log's name, and the file and its companions pass check_shared_db_files
// (looked at as the commit holds the write lock): the service may have put
// a name right meanwhile, and a write into the old file or log would be
// lost. The refused commit rolls back (commit_refused_for_names).
Result<Db> open_shared_db(const SharedDbPlace& place, int flags);
// reach_shared_db, then the open.
Result<Db> open_shared_db(const fs::path& path, int flags);

// What a reader outside the service's loop leaves beside a database it
// found damaged (usage.db.damage-seen): the loop looks at the name at each
// pass and reads the whole file at once, so damage only that reader met
// reaches it within a pass and a round. An entry of any kind is the mark;
// nothing is written into it, and nobody reads it.
inline constexpr const char* kDamageMarkSuffix = ".damage-seen";
// Makes the mark through `place`'s walked folder, never past a link; one
// already there, of whatever kind, is left as it is. Nothing on a failure
// (a folder the reader cannot write): the loop's hourly round remains.
void leave_damage_mark(const SharedDbPlace& place);
// The first damage a statement of `db`, opened at `place`, meets leaves
// the mark (once per connection), while the name still names its file.
void mark_damage_when_seen(Db& db, const SharedDbPlace& place);

// Whether the name `db` opened its file by no longer names that file, by
// SQLite's own check (SQLITE_FCNTL_HAS_MOVED: a stat of the name, no
// descriptor opened).
bool shared_db_moved(Db& db);
// The same, or the file at `place`'s name is not the one `db` has open: the
// connection was opened in another folder (a data folder followed since,
// whose usage.db may be an older one or anyone's).
bool shared_db_moved(Db& db, const SharedDbPlace& place);

// Which file `db` has open as the database, and as its log (nothing while
// it has none open), as the folder's VFS judged and opened them: a raw read
// that stands for what the connection reads opens that file or none.
std::optional<FileId> shared_db_file(Db& db);
std::optional<FileId> shared_db_log_file(Db& db);

// Whether the write-ahead log `db` has open is no longer the file at the
// log's name (removed or replaced), or is not the log the index describes:
// it ends before frames the index says it holds and the file lacks yet (the
// connection opened the file laid down at the name after a removal, while
// others kept the old log's index); false when it has none open.
bool shared_db_log_moved(Db& db);

// The header of the index (-shm) `db` has mapped, as SQLite keeps it there:
// nullopt when none is mapped yet, or a writer was changing it as it was
// read.
struct WalIndexHeader {
  uint32_t frames = 0;          // the last valid frame of the log
  uint32_t backfilled = 0;      // the frames a checkpoint wrote into the file
  uint32_t page_size = 0;       // bytes
  unsigned char salts[8] = {};  // as the log's header holds them
};
std::optional<WalIndexHeader> shared_db_index_header(Db& db);

// True when the last failure on `db` came from the file's names: a commit
// open_shared_db's check refused, or a read or write the log at hand could
// not serve (shared_db_log_moved).
bool commit_refused_for_names(Db& db);

// "PRAGMA journal_mode=WAL;": the mode SQLite then reports. SQLite fails the
// switch at once, without its busy handler, while another connection holds a
// lock on a file in rollback mode; it is tried again until `wait` has passed.
Result<std::string> switch_to_wal(Db& db, std::chrono::milliseconds wait);

}  // namespace brolt
