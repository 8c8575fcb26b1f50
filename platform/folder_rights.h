// The data folder is shared with the desktop, which runs as the logged-on
// user: the root service opens it to one group (the group of desktop users).
#pragma once

#include "common/group_rights.h"
#include "common/paths.h"
#include "common/result.h"

namespace brolt {

// Gives `group` its rights (grant_group_rights) on the folder `dir`, and on
// everything in it while no other account could have put anything there:
// the folder and each folder below it is walked only while root (or this
// program's account) alone can write it, and becomes the group's only after
// what it holds, so a file a member moved in with its owner and mode (even
// by a rename landing during the grant), and the file system's lost+found,
// keep their rights once the folder is the group's. Never follows a link;
// skips files with more than one link. Opens no file for reading or
// writing, so the POSIX locks this process holds on a database in the tree
// (SQLite's) stay. Best effort: returns the first error but carries on.
Status grant_group_modify(const fs::path& dir, gid_t group);

// The service's grant on its data folder, reached by open_safe_folder (which
// makes it when missing): a link on the way to it is followed only when root
// made it, none inside it ever. A link another account owns refuses the
// folder: nothing is granted, and the log names the link, its owner and
// why, once per start. The grant goes to the folder the walk holds, so a
// link put on the way after the walk leads it nowhere. A failure is logged.
void grant_data_dir_users_modify();

}  // namespace brolt
