// The data group's rights (the group of desktop users) on the data folder
// and on the files both programs make in it. The folder is the group's to
// write, so a file found there may be anyone's: only a file a program made
// itself, through the descriptor it made it with, is given to the group.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/result.h"

namespace brolt {

// $BROLT_DATA_GROUP (a group name or number), else the "users" group; none
// when that group does not exist.
std::optional<gid_t> data_group();

// Gives `group` its rights on the file or folder `fd` holds (an O_PATH
// descriptor too), never on a path looked up again: the group as owning
// group, rw on a file (never execute, the ACL mask included), rwx and setgid
// on a folder, without the sticky and world-write bits (a member replaces
// the files another made; nobody outside the group writes), an ACL entry for
// the group, and on a folder a default ACL so files made in it inherit the
// entry. Opens nothing: the POSIX locks this process holds on the file stay.
// Best effort: returns the first error but carries on.
Status grant_group_rights(int fd, gid_t group, bool folder);

// A file this program just made in the data folder gets the group's rights
// through the descriptor it was made with (`dirfd` is the folder it was made
// in), so every desktop user reads and replaces it. A file made in another
// folder keeps the rights it was made with. Best effort, silent: a file that
// could not be given them is only narrower.
void share_made_file(int dirfd, int fd);

}  // namespace brolt
