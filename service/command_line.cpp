#include "service/command_line.h"

#include <iostream>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/debug_format.h"
#include "common/paths.h"
#include "platform/process_runner.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "service/service_host.h"
#include "service/service_install.h"
#include "service/usage_db.h"

namespace brolt {
namespace {

Db open_verb_db() {
  auto db = open_usage_db(usage_db_path());
  if (!db) fatal("Failed to open db", db.error());
  return std::move(*db);
}

int prune_retention_verb() {
  Db db = open_verb_db();
  if (auto st = prune_before(db, retention_cutoff(real_clock().unix_secs())); st)
    std::cout << "[RETENTION] Pruned SQLite records older than 14 days successfully." << std::endl;
  else
    std::cout << fmt::format("[RETENTION] Pruning failed: {}", st.error()) << std::endl;
  return 0;
}

int install_verb() {
  auto manager = make_systemd_service_manager(system_process_runner());
  return install_service(InstallEnv{*manager, current_exe_path()}, VerbOutput{std::cout, std::cerr});
}

int uninstall_verb() {
  auto manager = make_systemd_service_manager(system_process_runner());
  auto registry = make_file_registry();
  return uninstall_service(UninstallEnv{*manager, system_process_runner(), *registry}, VerbOutput{std::cout, std::cerr});
}

}  // namespace

const std::vector<std::pair<std::string_view, Verb>>& verb_forms() {
  static const std::vector<std::pair<std::string_view, Verb>> forms = {
      {"daemon", Verb::Daemon},
      {"--daemon", Verb::Daemon},
      {"standalone", Verb::Daemon},
      {"--standalone", Verb::Daemon},
      {"install", Verb::Install},
      {"--install", Verb::Install},
      {"uninstall", Verb::Uninstall},
      {"--uninstall", Verb::Uninstall},
      {"prune-retention", Verb::PruneRetention},
      {"--prune-retention", Verb::PruneRetention},
  };
  return forms;
}

std::optional<Verb> find_verb(std::string_view arg) {
  if (arg.size() < 4 || arg.size() > 26) return std::nullopt;
  for (const auto& [form, verb] : verb_forms())
    if (form == arg) return verb;
  return std::nullopt;
}

int run_command_line(const std::vector<std::string>& args) {
  std::optional<Verb> verb = args.empty() ? std::nullopt : find_verb(args[0]);
  if (!verb) return run_service_dispatcher();
  switch (*verb) {
    case Verb::Daemon: return run_console_loop();
    case Verb::Install: return install_verb();
    case Verb::Uninstall: return uninstall_verb();
    case Verb::PruneRetention: return prune_retention_verb();
  }
  return 0;
}

}  // namespace brolt
