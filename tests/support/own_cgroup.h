// A cgroup v2 group of the test process's own, so that a kernel capture
// limited to it counts what this test starts and nothing of the programs
// running beside it. The process moves into the group when it is entered,
// with whatever it starts from then on, and back when the object goes,
// which ends what is still running in the group; a group left by a test
// process that died on the way is removed by the next.
#pragma once

#include <string>

#include "common/result.h"

namespace brolt::test {

class OwnCgroup {
 public:
  OwnCgroup() = default;
  ~OwnCgroup();
  OwnCgroup(const OwnCgroup&) = delete;
  OwnCgroup& operator=(const OwnCgroup&) = delete;

  Status enter();
  const std::string& path() const { return path_; }

 private:
  std::string path_, home_;
};

}  // namespace brolt::test
