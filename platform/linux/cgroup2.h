// Where the cgroup v2 tree is mounted: /sys/fs/cgroup on a unified system,
// often /sys/fs/cgroup/unified on a hybrid one; none under `ip netns exec`,
// which remounts /sys.
#pragma once

#include <optional>
#include <string>

namespace brolt {

std::optional<std::string> cgroup2_mount();

}  // namespace brolt
