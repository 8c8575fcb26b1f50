// Two network namespaces joined by a veth pair, for traffic that crosses a
// real interface (what moves over loopback is not counted as usage). Each
// side has an IPv4 and an IPv6 address (the latter usable at once, without
// duplicate-address detection) and its loopback up. Programs run in a side
// through nsenter, which keeps /sys as it is and with it the cgroup v2 mount
// the kernel capture needs (ip netns exec hides it). Both namespaces go with
// the object; those of an earlier test process that died on the way are
// removed by the next one.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace brolt::test {

class VethNamespaces {
 public:
  enum Side { kA = 0, kB = 1 };

  VethNamespaces();
  ~VethNamespaces();
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  // Builds both namespaces and the pair; the error names the step that failed.
  Status create();

  const std::string& name(Side side) const { return names_[side]; }
  std::string netns_path(Side side) const { return "/run/netns/" + names_[side]; }
  // The side's address on the pair: 10.203.0.1 / fd00:203::1 for A, .2 / ::2 for B.
  std::string address(Side side, bool v6 = false) const;
  // `argv` as a command that runs in the side's network namespace.
  std::vector<std::string> in(Side side, std::vector<std::string> argv) const;

  // Keeps the calling thread in a side's network namespace while it lives;
  // threads started meanwhile stay there (a capture's reader, for one).
  class Inside {
   public:
    Inside(const VethNamespaces& pair, Side side);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    const Status& status() const { return status_; }

   private:
    int home_ = -1;
    Status status_;
  };

 private:
  std::string names_[2];
  bool created_ = false;
};

}  // namespace brolt::test
