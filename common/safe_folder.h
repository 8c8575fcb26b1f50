// The way to a shared folder (the data folder, a database's folder), walked
// one name at a time. Any account of the data folder's group may be able to
// write a folder on that way (a shared data disk): a link it put there must
// not lead either program, and least of all the root service, elsewhere.
#pragma once

#include <optional>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

// A folder as open_safe_folder reached it: an O_PATH descriptor of that very
// folder (closed with this), and the path it was reached by, which names no
// link at the time of the walk.
class SafeFolder {
 public:
  SafeFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  SafeFolder(SafeFolder&& other) noexcept;
  SafeFolder& operator=(SafeFolder&& other) noexcept;
  SafeFolder(const SafeFolder&) = delete;
  SafeFolder& operator=(const SafeFolder&) = delete;
  ~SafeFolder();

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Walks `dir` (a relative one from the working folder) through O_PATH and
// O_NOFOLLOW descriptors, "." and ".." as the kernel takes them. A link on
// the way is followed only when no other account could have made it: one
// root owns, or, in a program not running as root, one its own account
// owns. Any other link is refused, the message naming the link, its target,
// its owner and why. At most 40 links are followed (a loop ends there), and
// a link's target is read from the very link whose owner was checked.
// `make_missing` makes missing folders on the way (never past a refused link),
// but never the data folder in a program not running as root: a folder the
// desktop's user made there would be that user's, which the service does
// not take as its own (DataFolderPin::look_again).
// `err`, when given, takes the errno of a failure (ELOOP for a refused link).
// A path inside a folder pinned by a DataFolderPin in this process is walked
// from the pin's descriptor, never from "/" again.
Result<SafeFolder> open_safe_folder(const fs::path& dir, bool make_missing = false, int* err = nullptr);

// The data folder as this process holds it: in the service, the folder its
// DataFolderPin holds; elsewhere (the desktop), walked now. Every step that
// means the data folder itself goes through this.
Result<SafeFolder> open_data_folder(bool make_missing = false);

// The service walks its data folder at its start and keeps that walk while
// it runs: every later step in the folder goes from it, so a folder swapped
// on the way since (a member's link put in its place) leads nowhere new.
// Pins `dir` as walked now (made when missing) for as long as this lives; an
// unpinned process walks as before. One pin at a time.
class DataFolderPin {
 public:
  explicit DataFolderPin(const fs::path& dir);
  DataFolderPin(const DataFolderPin&) = delete;
  DataFolderPin& operator=(const DataFolderPin&) = delete;
  ~DataFolderPin();
  // Whether the walk succeeded; else why not.
  const Status& walked() const { return walked_; }
  // The folder the path names now when it is another than the pinned one
  // (that one removed, or moved away and another made in its place),
  // walked again from "/" as at the start: made when missing, the same
  // links refused. Nullopt while the path names the pinned folder. A
  // folder another account than root (or this program's own) owns is
  // refused, the message naming its owner: it is not the service's to take.
  Result<std::optional<SafeFolder>> look_again() const;
  // Whether the pinned folder was removed: it has no name left anywhere.
  bool removed() const;
  // Pins `folder` (as look_again found it) in place of the pinned one.
  Status follow(const SafeFolder& folder);

 private:
  Status walked_;
  unsigned generation_ = 0;
};

}  // namespace brolt
