// What another program's plain SQLite connection can write into a database,
// which the programs' own connections refuse (SQLite's defensive flag): the
// stored text of a table's schema, say.
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/paths.h"

namespace brolt::test {

// Runs `sql` through a connection opened with SQLite's defaults; "" or
// SQLite's message.
inline std::string exec_plain(const fs::path& db, const std::string& sql) {
  // Another program's SQLite knows nothing of this process's heap limit.
  const sqlite3_int64 heap = sqlite3_hard_heap_limit64(-1);
  sqlite3_hard_heap_limit64(0);
  sqlite3* raw = nullptr;
  std::string error;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    error = raw ? sqlite3_errmsg(raw) : "out of memory";
  } else if (char* message = nullptr; sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : sqlite3_errmsg(raw);
    sqlite3_free(message);
  }
  sqlite3_close_v2(raw);
  sqlite3_hard_heap_limit64(heap);
  return error;
}

// Replaces the stored schema text of `name` by `text`, which SQLite reads
// only up to its first statement when it opens the file.
inline std::string plant_schema_text(const fs::path& db, const std::string& name, const std::string& text) {
  const auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  return exec_plain(db, "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = " + quoted(text) +
                            " WHERE name = " + quoted(name) + "; PRAGMA writable_schema=OFF;");
}

}  // namespace brolt::test
