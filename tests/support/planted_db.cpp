/*
 * Builds the table of things planted at or beside usage.db, and lists a folder so that a test can
 * compare it before and after a program ran. Each case pairs a function that plants the entry with
 * the refusal text expected for it. The listing covers the folder outside as well, if asked, which
 * shows whether a link's target was touched.
 */
#include "tests/support/planted_db.h"

#include <sys/stat.h>

#include <functional>
#include <stdexcept>

#include "common/sqlite.h"
#include "tests/support/test_env.h"

namespace brolt::test {
namespace {

// Somebody's own database, in rollback mode as SQLite makes it.
fs::path own_sqlite_file(const fs::path& elsewhere) {
  const fs::path file = elsewhere / "own.db";
  auto db = Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db || !db->exec("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');"))
    throw std::runtime_error("cannot make " + file.string());
  return file;
}

// Opening a FIFO for reading normally blocks until a writer comes, so reading one by mistake would
// hang rather than fail.
void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("cannot make the FIFO " + path.string());
}

// A file's bytes as a failure shows them: their count and a digest.
std::string bytes_of(const std::string& bytes) {
  // std::hash is enough to compare two listings within one run; its values need not be the same in
  // another run or build.
  return std::to_string(bytes.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(bytes));
}

}  // namespace

const std::vector<PlantedDb>& planted_dbs() {
  // The table is built once, but nothing is planted until a test calls an entry's function with
  // its own folders. A trailing true sets service_keeps_db; the other cases leave it false.
  static const std::vector<PlantedDb> cases = {
      {"a link to another SQLite file",
       [](const fs::path& db, const fs::path& elsewhere) { fs::create_symlink(own_sqlite_file(elsewhere), db); },
       "usage.db is a link, not followed"},
      {"a link to an empty file",
       [](const fs::path& db, const fs::path& elsewhere) {
         write_text(elsewhere / "notes.txt", "");
         fs::create_symlink(elsewhere / "notes.txt", db);
       },
       "usage.db is a link, not followed"},
      {"a second name of another SQLite file",
       [](const fs::path& db, const fs::path& elsewhere) { fs::create_hard_link(own_sqlite_file(elsewhere), db); },
       "usage.db has 2 links", true},
      {"a FIFO", [](const fs::path& db, const fs::path&) { make_fifo(db); }, "usage.db is not a regular file"},
      {"a folder", [](const fs::path& db, const fs::path&) { fs::create_directory(db); },
       "usage.db is not a regular file"},
      {"a FIFO as the log of an empty database",
       [](const fs::path& db, const fs::path&) {
         // The database itself is a regular file here, so the refusal has to come from the log's
         // name.
         write_text(db, "");
         make_fifo(db.string() + "-wal");
       },
       "usage.db-wal is not a regular file", true},
  };
  return cases;
}

std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // symlink_status() describes the link itself. status() would follow it and report the target's
    // kind, and the link case below would never be reached.
    const fs::file_status st = e.symlink_status();
    std::string& v = out[e.path().string()];
    if (fs::is_symlink(st))
      v = "link to " + fs::read_symlink(e.path()).string();
    else if (fs::is_regular_file(st))
      v = bytes_of(read_text(e.path()));
    else if (fs::is_fifo(st))
      v = "FIFO";
    else if (fs::is_directory(st))
      v = "folder";
    else
      v = "other";
  }
  return out;
}

}  // namespace brolt::test
