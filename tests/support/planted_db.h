// What another account of the users' group can leave at usage.db or beside
// it in the shared data folder, for the refusals of both programs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/paths.h"

namespace brolt::test {

struct PlantedDb {
  const char* name;
  // Plants the entry at `db`; the files a link leads to go into `elsewhere`,
  // a folder outside the data folder.
  std::function<void(const fs::path& db, const fs::path& elsewhere)> plant;
  const char* reason;  // the refusal, after the entry's path
  // The service puts the names right and keeps the database (a companion or
  // a second name); the others it sets aside whole.
  bool service_keeps_db = false;
};

// A link to another SQLite file, a link to an empty file, a second name of
// another SQLite file, a FIFO, a folder, and a FIFO as the log of an empty
// database.
const std::vector<PlantedDb>& planted_dbs();

// Each entry under `folder` by its path: a regular file's size and a digest
// of its bytes, else its kind (a link with its target); nothing is opened but
// regular files.
std::map<std::string, std::string> folder_contents(const fs::path& folder);

}  // namespace brolt::test
