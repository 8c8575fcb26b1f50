/*
 * Deletes the policy keys whose names carry one of two prefixes, then a leftover file; failures
 * are ignored, and an unreadable key list does not stop the file's removal.
 */
#include "service/legacy_cleanup.h"

#include "common/files.h"
#include "common/paths.h"

namespace brolt {

bool is_turbo_policy_key(std::string_view name) {
  return name.starts_with("Brolt_Turbo_") || name.starts_with("BroltTurbo_");
}

void remove_turbo_policies(Registry& registry) {
  if (auto names = registry.subkeys(Hive::LocalMachine, kQosPoliciesKey)) {
    for (const auto& name : *names)
      if (is_turbo_policy_key(name))
        (void)registry.delete_tree(Hive::LocalMachine, std::string(kQosPoliciesKey) + "\\" + name);
  }
  (void)unlink_shared(turbo_apps_path());
}

}  // namespace brolt
