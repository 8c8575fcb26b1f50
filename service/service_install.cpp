/*
 * Registers the service with the service manager, and on uninstall removes it along with firewall
 * rules, policy keys, the hosts-file block and a changed metered cost. Install checks its
 * preconditions in turn and ends with status 101 at the first that fails, before anything is
 * created. Uninstall is a row of clean-ups that do not depend on each other's success. Firewall
 * listings, hosts text and config text go through parsing functions that change nothing
 * themselves; their results then drive the deletions and rewrites. Services, processes, registry
 * and profiles are reached through the env structs, while files are read and written directly.
 */
#include "service/service_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config_file.h"
#include "common/files.h"
#include "common/text.h"
#include "service/legacy_cleanup.h"
#include "service/service_host.h"

namespace brolt {
namespace {

// Lines split at line feeds, a carriage return before each dropped; no empty
// last line for text that ends with a line feed.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the caller's text and hold only as long as it does. A last stretch
  // without a line feed keeps its carriage return: "a\r\nb\r" gives "a" and "b\r".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The hosts file's line ends: CRLF where the Windows tools are in use.
Status rewrite_in_place_of(const fs::path& path, const std::string& text) {
  auto written = write_atomically(path, text, AtomicWrite{.mode = 0644, .keep_existing_rights = true});
  if (written) return {};
  // A hosts file bind-mounted into a container cannot be replaced, only rewritten.
  const int code = written.error().code;
  // Two failures lead on to the in-place write: the new file could not be created, or it could not
  // take the old name because the target is busy (EBUSY) or on another file system (EXDEV). Any
  // other error is returned before the hosts file is opened here.
  bool stuck = written.error().step == AtomicWriteError::Step::Create ||
               (written.error().step == AtomicWriteError::Step::Replace && (code == EBUSY || code == EXDEV));
  if (!stuck) return fail(std::strerror(code));
  // Without O_CREAT a file that vanished meanwhile gives an error instead of a new file, and
  // O_NOFOLLOW refuses a link as the last part of the path.
  int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) return fail(std::strerror(errno));
  bool ok = write_all(out, text) && ::fsync(out) == 0;
  // close() may set errno itself, so the code of the failed write or sync is kept before it.
  int saved = errno;
  ::close(out);
  if (!ok) return fail(std::strerror(saved));
  return {};
}

// The result is dropped, so one failed deletion or cache flush holds up none of the steps after
// it.
void run_ignored(ProcessRunner& runner, std::string program, std::vector<std::string> args) {
  (void)runner.run(ProcessRequest{std::move(program), std::move(args), std::nullopt, std::chrono::seconds(60), {}});
}

}  // namespace

Result<fs::path> current_exe_path() {
  std::error_code ec;
  // With an error_code an unreadable link does not throw, so the caller gets the failure as a
  // Result.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

int install_service(InstallEnv env, VerbOutput io) {
  if (!env.exe) {
    // Flushing out before writing to err keeps the messages in order when both streams end in the
    // same place.
    io.out.flush();
    io.err << "Failed to get current exe path: " << env.exe.error() << "\n";
    return 101;
  }
  const fs::path exe = *env.exe;
  // A unit of ours in /etc would shadow the package's, and outlive its purge.
  if (auto packaged = env.manager.packaged_definition(kServiceName)) {
    io.out.flush();
    io.err << fmt::format(
        "Refusing to register service '{}': the package's unit {} is installed and runs it "
        "(systemctl enable --now {} starts it)\n",
        kServiceName, packaged->string(), kServiceName);
    return 101;
  }
  io.out << fmt::format("Registering service '{}' with binPath: {}\n", kServiceName, exe.string());
  if (auto st = env.manager.connect(); !st) {
    io.out.flush();
    io.err << "Failed to connect to Service Control Manager: " << st.error() << "\n";
    return 101;
  }
  if (env.check_program_owner) {
    // The path is recorded for later starts, so its ownership has to be settled before create().
    if (auto st = check_root_only_path(exe); !st) {
      io.out.flush();
      io.err << "Refusing to register a service program that other users can change: " << st.error() << "\n";
      return 101;
    }
  }
  // A failed create() does not change the exit status. If a service of that name exists, it is
  // just started; this branch makes no further attempt to change its definition. Start results are
  // ignored too, so 0 does not mean that the service runs.
  if (auto st = env.manager.create(ServiceDefinition{kServiceName, kServiceDisplayName, exe}); st) {
    io.out << fmt::format("Service '{}' created successfully.\n", kServiceName);
    (void)env.manager.start(kServiceName);
  } else {
    io.out.flush();
    io.err << fmt::format("create_service returned: {}. Opening existing service to configure/start...\n", st.error());
    if (env.manager.exists(kServiceName)) (void)env.manager.start(kServiceName);
  }
  io.out.flush();
  return 0;
}

std::optional<std::string> strip_managed_blocklist(std::string_view hosts, std::string_view eol) {
  // This search finds the marker anywhere, even within a longer line, whereas the loop needs a
  // whole trimmed line to match. Text with the marker only inside a longer line is therefore
  // returned with no block cut out, but with uniform line ends.
  if (hosts.find(kHostsBeginMarker) == std::string_view::npos) return std::nullopt;
  std::string out;
  bool inside = false, first = true;
  for (std::string_view line : text_lines(hosts)) {
    std::string_view t = trim_ascii(line);
    // An end marker is dropped even when no block is open, and the scan goes on after it, so
    // several blocks in one file are all cut out.
    if (t == kHostsEndMarker) {
      inside = false;
      continue;
    }
    if (t == kHostsBeginMarker) {
      inside = true;
      continue;
    }
    if (inside) continue;
    // A flag marks the first kept line because out.empty() cannot: after a blank first line out is
    // still empty, and "\na" would lose that blank line.
    if (!first) out += eol;
    out += line;
    first = false;
  }
  while (!out.empty() && std::string_view(" \t\r\n\v\f").find(out.back()) != std::string_view::npos) out.pop_back();
  // Trailing blanks are gone by now, so "a\n\n" followed by the block ends as "a" and one line
  // end. If the file held nothing but the block, a lone line end is left.
  out += eol;
  return out;
}

std::optional<std::string> strip_managed_blocklist(std::string_view hosts) {
  return strip_managed_blocklist(hosts, "\r\n");
}

std::vector<std::string> netsh_block_rule_names(std::string_view listing) {
  std::vector<std::string> names;
  for (std::string_view line : text_lines(listing)) {
    // "Rule Name:   Brolt_Block_x" gives "Brolt_Block_x". The label in front is not looked at, so
    // its wording does not matter. A name listed twice is returned twice.
    size_t at = line.find("Brolt_Block_");
    if (at != std::string_view::npos) names.emplace_back(trim_ascii(line.substr(at)));
  }
  return names;
}

std::vector<std::vector<std::string>> nft_block_rule_deletions(std::string_view ruleset) {
  // The table and chain patterns leave the text after the brace open, since nft -a prints a handle
  // comment there as well.
  static const std::regex table_re(R"(^\s*table\s+(\S+)\s+(\S+)\s*\{)");
  static const std::regex chain_re(R"(^\s*chain\s+(\S+)\s*\{)");
  static const std::regex handle_re(R"(#\s*handle\s+(\d+)\s*$)");
  std::vector<std::vector<std::string>> out;
  std::string family, table, chain;
  for (std::string_view v : text_lines(ruleset)) {
    // The match results point into this string, so it has to be a named copy that lives as long as
    // they are used.
    std::string line(v);
    std::smatch m;
    if (std::regex_search(line, m, table_re)) {
      family = m[1];
      table = m[2];
      // Without this, a line before the new table's first chain would be paired with a chain of
      // the previous table.
      chain.clear();
    } else if (std::regex_search(line, m, chain_re)) {
      chain = m[1];
    } else if (line.find("Brolt_Block_") != std::string::npos && !chain.empty() &&
               std::regex_search(line, m, handle_re)) {
      // Within "table inet filter {" and "chain output {", a matching line that ends in "# handle
      // 7" gives: delete rule inet filter output handle 7. Deleting one rule does not renumber the
      // handles of the others, so the commands can run one after another.
      out.push_back({"delete", "rule", family, table, chain, "handle", m[1]});
    }
  }
  return out;
}

std::optional<MeteredRestore> read_metered_restore(std::string_view config_text) {
  ConfigSettings config = config_settings_from_text(config_text);
  // An unusable config, a missing entry and an entry that is not an object all mean that there is
  // nothing to restore.
  const nlohmann::json* state = config.usable() ? config.find(ConfigKey::MeteredModeOriginalState) : nullptr;
  if (!state || !state->is_object()) return std::nullopt;
  auto guid = state->find("profile_guid");
  if (guid == state->end() || !guid->is_string()) return std::nullopt;
  MeteredRestore r;
  r.profile_guid = guid->get<std::string>();
  // An elevated write under a key named by a user-writable file: a GUID only.
  if (!is_braced_guid(r.profile_guid)) return std::nullopt;
  auto cost = state->find("original_cost");
  // A cost that is absent, negative or not an integer leaves the default 0. Only the low 32 bits
  // are kept, so 4294967298 becomes 2.
  if (cost != state->end() && cost->is_number_unsigned())
    r.original_cost = static_cast<uint32_t>(cost->get<uint64_t>() & 0xFFFFFFFFu);
  return r;
}

int uninstall_service(UninstallEnv env, VerbOutput io) {
  io.out << fmt::format("Stopping and removing service '{}'...\n", kServiceName);
  // Without a connection both services are skipped, but the clean-ups further down do not need the
  // manager and still run.
  if (env.manager.connect()) {
    if (env.manager.exists(kServiceName)) {
      (void)env.manager.stop(kServiceName);
      // Removal is tried even if the stop before it failed, and a failure is only reported.
      if (auto st = env.manager.remove(kServiceName); st) {
        io.out << fmt::format("Service '{}' deleted successfully.\n", kServiceName);
      } else {
        io.out.flush();
        io.err << fmt::format("Error deleting service {}: {}\n", kServiceName, st.error());
      }
    }
    if (env.manager.exists(kLegacyServiceName)) {
      (void)env.manager.stop(kLegacyServiceName);
      if (auto st = env.manager.remove(kLegacyServiceName); st) {
        io.out << fmt::format("Legacy service '{}' stopped and deleted.\n", kLegacyServiceName);
      } else {
        io.out.flush();
        io.err << fmt::format("Error deleting service {}: {}\n", kLegacyServiceName, st.error());
      }
    }
  }

  // Firewall rules an older version may have made.
  if (env.windows_tools) {
    const std::string netsh = "C:\\Windows\\System32\\netsh.exe";
    auto listing = env.runner.run(ProcessRequest{netsh, {"advfirewall", "firewall", "show", "rule", "name=all"}});
    if (listing)
      for (const auto& name : netsh_block_rule_names(utf8_lossy(listing->out)))
        run_ignored(env.runner, netsh, {"advfirewall", "firewall", "delete", "rule", "name=" + name});
  } else {
    // The -a option makes nft print the handles that the deletions need. A listing with a non-zero
    // exit status is not parsed.
    auto listing = env.runner.run(ProcessRequest{"nft", {"-a", "list", "ruleset"}});
    if (listing && listing->exit_code == 0)
      for (auto& args : nft_block_rule_deletions(utf8_lossy(listing->out))) run_ignored(env.runner, "nft", args);
  }

  // Traffic-priority policies.
  if (auto names = env.registry.subkeys(Hive::LocalMachine, kQosPoliciesKey)) {
    for (const auto& name : *names) {
      // Policies whose names fail this test stay as they are.
      if (!is_turbo_policy_key(name)) continue;
      std::string key = std::string(kQosPoliciesKey) + "\\" + name;
      (void)env.registry.delete_tree(Hive::LocalMachine, key);
      (void)env.registry.delete_tree(Hive::LocalMachine, key);
    }
    io.out << "Cleaned up Brolt QoS policies from registry.\n";
  }
  (void)unlink_shared(turbo_apps_path());

  // The managed block of the hosts file.
  const fs::path hosts = hosts_file_path();
  struct stat st {};
  if (::stat(hosts.c_str(), &st) == 0) {
    auto text = read_file(hosts);
    std::optional<std::string> rewritten;
    // Text that is not valid UTF-8 leaves rewritten empty, as a missing begin marker does, and the
    // file is then not touched.
    if (text && valid_utf8(*text)) rewritten = strip_managed_blocklist(*text, env.windows_tools ? "\r\n" : "\n");
    if (rewritten) {
      auto written = rewrite_in_place_of(hosts, *rewritten);
      // The DNS cache is flushed whether or not the rewrite worked; only the message afterwards
      // depends on it.
      if (env.windows_tools)
        run_ignored(env.runner, "ipconfig", {"/flushdns"});
      else
        run_ignored(env.runner, "resolvectl", {"flush-caches"});
      if (written) {
        io.out << "Cleaned up Brolt blocklist from hosts file and flushed DNS.\n";
      } else {
        io.out.flush();
        io.err << fmt::format("Failed to rewrite hosts file {}: {}\n", hosts.string(), written.error());
      }
    }
  }

  // The data-usage profile's cost as it was before metered mode.
  if (ConfigFileRead got = read_config_file(); got.state == ConfigFileRead::State::Text) {
    if (auto restore = read_metered_restore(got.text)) {
      // The cost is set only on a profile that opened, and set ends up holding the error of
      // whichever call failed.
      Status set = env.profiles.open_profile(restore->profile_guid);
      if (set) set = env.profiles.set_user_cost(restore->profile_guid, restore->original_cost);
      if (set) {
        io.out << fmt::format("Restored original UserCost ({}) on specific DusmSvc profile {}.\n",
                              restore->original_cost, restore->profile_guid);
      } else {
        io.out.flush();
        io.err << fmt::format("Failed to restore UserCost on DusmSvc profile {}: {}\n", restore->profile_guid,
                              set.error());
      }
    }
  }
  io.out.flush();
  return 0;
}

}  // namespace brolt
