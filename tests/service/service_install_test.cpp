// Registering and removing the service, against a fake service manager and
// recorded tool output; the systemd backend against a fake systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/metered_profile.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/fake_service_manager.h"
#include "platform/testing/memory_registry.h"
#include "service/service_host.h"
#include "service/service_install.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

struct Console {
  std::ostringstream out, err;
  // String streams cannot be copied, so VerbOutput has to refer to these two, and the Console must
  // outlive the verb call.
  VerbOutput io() { return VerbOutput{out, err}; }
};

TEST(InstallVerb, RegistersAndStartsANewService) {
  FakeServiceManager sm;
  Console c;
  EXPECT_EQ(install_service(InstallEnv{sm, fs::path("/opt/brolt/brolt-service"), false}, c.io()), 0);
  EXPECT_EQ(c.out.str(),
            "Registering service 'BroltNetworkService' with binPath: /opt/brolt/brolt-service\n"
            "Service 'BroltNetworkService' created successfully.\n");
  EXPECT_EQ(c.err.str(), "");
  // ASSERT rather than EXPECT: operator[] below would insert an empty entry for a missing name and
  // hide the real failure.
  ASSERT_TRUE(sm.services.contains("BroltNetworkService"));
  EXPECT_EQ(sm.services["BroltNetworkService"].definition.display_name, "Brolt Background Network Service");
  EXPECT_TRUE(sm.services["BroltNetworkService"].running);
}

TEST(InstallVerb, ExistingServiceIsStartedAndLeftAsRegistered) {
  FakeServiceManager sm;
  // The old entry has another path and is stopped, so a path overwritten by mistake and a start
  // that never happened would both show.
  sm.services["BroltNetworkService"] = {ServiceDefinition{"BroltNetworkService", "x", "/old/path"}, false};
  Console c;
  EXPECT_EQ(install_service(InstallEnv{sm, fs::path("/new/path"), false}, c.io()), 0);
  // The line names the requested path because it is printed before the create attempt; the
  // registration itself keeps /old/path.
  EXPECT_EQ(c.out.str(), "Registering service 'BroltNetworkService' with binPath: /new/path\n");
  EXPECT_EQ(c.err.str(),
            "create_service returned: The specified service already exists. Opening existing service to "
            "configure/start...\n");
  EXPECT_EQ(sm.services["BroltNetworkService"].definition.program, "/old/path");
  EXPECT_TRUE(sm.services["BroltNetworkService"].running);
}

TEST(InstallVerb, StopsWith101WhenItCannotGoOn) {
  {
    FakeServiceManager sm;
    Console c;
    // The executable path arrives as a result that may hold an error. It is examined before the
    // manager is contacted, so there is neither a connect call nor a "Registering" line.
    EXPECT_EQ(install_service(InstallEnv{sm, fail("no /proc"), false}, c.io()), 101);
    EXPECT_EQ(c.err.str(), "Failed to get current exe path: no /proc\n");
    EXPECT_EQ(c.out.str(), "");
    EXPECT_TRUE(sm.calls.empty());
  }
  {
    FakeServiceManager sm;
    sm.connect_error = "Access is denied: the service manager needs root";
    Console c;
    EXPECT_EQ(install_service(InstallEnv{sm, fs::path("/x/brolt-service"), false}, c.io()), 101);
    EXPECT_EQ(c.err.str(),
              "Failed to connect to Service Control Manager: Access is denied: the service manager needs root\n");
    // A failed connect ends the verb: no create or start is tried after it.
    EXPECT_EQ(sm.calls, std::vector<std::string>{"connect"});
  }
}

// A unit in /etc would shadow the package's and outlive its purge.
TEST(InstallVerb, RefusesWhileThePackagesUnitIsInstalled) {
  test::TempDir dir;
  FakeProcessRunner runner;
  // The options are the folder units are written to, a path whose presence means systemd is
  // running, and the folders searched for a packaged unit.
  auto systemd =
      make_systemd_service_manager(runner, SystemdOptions{dir / "etc", dir.path(), {dir / "usr", dir / "lib"}});
  // Neither search folder holds the unit yet, which counts as "not packaged" rather than as an
  // error.
  EXPECT_EQ(systemd->packaged_definition(kServiceName), std::nullopt);
  test::write_text(dir / "lib" / "BroltNetworkService.service", "[Unit]\n");
  // The unit is only in the second folder, so the search has to go on past a first folder without
  // it.
  EXPECT_EQ(systemd->packaged_definition(kServiceName), dir / "lib" / "BroltNetworkService.service");

  FakeServiceManager sm;
  sm.packaged = "/lib/systemd/system/BroltNetworkService.service";
  Console c;
  EXPECT_EQ(install_service(InstallEnv{sm, fs::path("/usr/lib/brolt/brolt-service"), false}, c.io()), 101);
  EXPECT_EQ(c.out.str(), "");
  EXPECT_EQ(c.err.str(),
            "Refusing to register service 'BroltNetworkService': the package's unit "
            "/lib/systemd/system/BroltNetworkService.service is installed and runs it (systemctl enable --now "
            "BroltNetworkService starts it)\n");
  // Not even "connect" is recorded: the packaged unit is looked for before the manager is used.
  EXPECT_TRUE(sm.calls.empty());
  EXPECT_TRUE(sm.services.empty());
}

TEST(InstallVerb, RefusesAProgramOtherUsersCanChange) {
  // Giving the file to another owner with chown needs root, and the files created here must start
  // out owned by root.
  ASSERT_EQ(::geteuid(), 0u) << "needs root to make files of other owners";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::path bin = dir / "brolt-service";
  test::write_text(bin, "#!/bin/sh\n");
  ::chmod(bin.c_str(), 0755);
  EXPECT_TRUE(check_root_only_path(bin)) << check_root_only_path(bin).error();

  ::chmod(bin.c_str(), 0775);
  // 0775 differs from the accepted 0755 only by the group write bit, so that bit alone is enough
  // to refuse.
  EXPECT_FALSE(check_root_only_path(bin));
  ::chmod(bin.c_str(), 0755);
  ASSERT_EQ(::chown(bin.c_str(), 65534, 65534), 0);
  // The mode is back at 0755, but a foreign owner may write to the file and may change its mode at
  // will.
  EXPECT_FALSE(check_root_only_path(bin));
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  ::chmod(dir.path().c_str(), 0777);  // anyone could swap the file
  // The file is root's with mode 0755 again. The folder counts too, because write access to it
  // allows the file to be renamed away and another put in its place.
  EXPECT_FALSE(check_root_only_path(bin));
  ::chmod(dir.path().c_str(), 01777);  // sticky: only root may replace root's file
  EXPECT_TRUE(check_root_only_path(bin));
  ::chmod(dir.path().c_str(), 0755);

  FakeServiceManager sm;
  Console c;
  ::chmod(bin.c_str(), 0777);
  // The last field turns on the check of the program path; the tests with made-up paths leave it
  // false. The folder is back at 0755, so the file's own 0777 causes the refusal.
  EXPECT_EQ(install_service(InstallEnv{sm, bin, true}, c.io()), 101);
  // Only the fixed start of the message is compared, since the test's folder has a temporary name.
  EXPECT_NE(c.err.str().find("Refusing to register a service program that other users can change: "),
            std::string::npos);
  EXPECT_TRUE(sm.services.empty());
}

TEST(SystemdBackend, WritesANotifyUnitAndDrivesSystemctl) {
  test::TempDir dir;
  FakeProcessRunner runner;
  auto sm = make_systemd_service_manager(runner, SystemdOptions{dir / "units", dir.path()});
  ASSERT_TRUE(sm->connect());
  // The path holds a space, a percent sign, a dollar sign, a double quote and a backslash, each of
  // which has a meaning of its own in an ExecStart line.
  ASSERT_TRUE(sm->create(ServiceDefinition{"BroltNetworkService", "Brolt Background Network Service",
                                           "/opt/my brolt/100%/$HOME/a\"b\\c"}));
  std::string unit = test::read_text(dir / "units" / "BroltNetworkService.service");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("User=root\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Brolt Background Network Service\n"), std::string::npos);
  EXPECT_NE(unit.find("Documentation=man:brolt-service(8)\n"), std::string::npos);
  // Quotes around the path keep the space from splitting it. Doubling stops systemd from expanding
  // % as a specifier and $ as a variable, and a backslash goes before the inner quote and
  // backslash. So 100% becomes 100%% and $HOME becomes $$HOME.
  EXPECT_NE(unit.find("ExecStart=\"/opt/my brolt/100%%/$$HOME/a\\\"b\\\\c\"\n"), std::string::npos) << unit;

  // The answer comes without running systemctl: the expected command list below has no entry for
  // these lookups.
  EXPECT_TRUE(sm->exists("BroltNetworkService"));
  EXPECT_FALSE(sm->exists("BroltTestService"));
  // A second create under the same name fails before any command is run, so it adds nothing to the
  // list below.
  EXPECT_FALSE(sm->create(ServiceDefinition{"BroltNetworkService", "x", "/y"}));
  ASSERT_TRUE(sm->start("BroltNetworkService"));
  ASSERT_TRUE(sm->stop("BroltNetworkService"));
  ASSERT_TRUE(sm->remove("BroltNetworkService"));
  EXPECT_FALSE(sm->exists("BroltNetworkService"));

  // Create reloads systemd so that it sees the new unit, then enables it. Start and stop use
  // --no-block and return once the job is queued, so success does not mean the service has changed
  // state yet. Remove disables the unit first and reloads last, when the unit is gone.
  std::vector<std::vector<std::string>> expected = {
      {"daemon-reload"},
      {"enable", "BroltNetworkService.service"},
      {"start", "--no-block", "BroltNetworkService.service"},
      {"stop", "--no-block", "BroltNetworkService.service"},
      {"disable", "BroltNetworkService.service"},
      {"daemon-reload"},
  };
  auto calls = runner.calls();
  // The sizes must match before the loop, which indexes expected by the position in calls.
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i].program, "systemctl");
    EXPECT_EQ(calls[i].args, expected[i]);
  }

  // A newline would end the ExecStart line and turn the rest of the path into a directive of its
  // own, so no unit text is produced.
  EXPECT_FALSE(systemd_unit_text(ServiceDefinition{"s", "d", "/bin/x\nExecStartPre=/bin/evil"}));
  // Queued after the earlier commands were compared, so the next start receives it. Exit code 1
  // makes the call fail, and the error is the tool's standard error without its final newline.
  runner.push_output(1, "", "Failed to start unit: Access denied\n");
  EXPECT_EQ(sm->start("BroltNetworkService").error(), "Failed to start unit: Access denied");
  // The second path does not exist, which is how connect tells that systemd is not running.
  auto not_booted = make_systemd_service_manager(runner, SystemdOptions{dir / "units", dir / "absent"});
  EXPECT_EQ(not_booted->connect().error(), "systemd is not running on this system");
}

// The result is nullopt when there is nothing to rewrite, which differs from an empty text;
// otherwise it is the whole new content of the file.
TEST(HostsCleanup, RemovesOnlyTheManagedBlock) {
  const std::string B = "# === BEGIN BROLT MANAGED AD BLOCKLIST ===";
  const std::string E = "# === END BROLT MANAGED AD BLOCKLIST ===";
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  // A marker counts only when it is the whole line apart from blanks around it. A begin marker
  // without an end removes everything to the end of the text. When the begin text sits inside a
  // longer line, no line is removed, yet the text still comes back with CRLF endings and "b  "
  // trimmed to "b". An end marker alone gives nullopt.
  const std::vector<Case> cases = {
      {"before, inside and after",
       "127.0.0.1 localhost\r\n" + B + "\r\n0.0.0.0 ads.example\r\n" + E + "\r\n::1 ip6\r\n\r\n\r\n",
       "127.0.0.1 localhost\r\n::1 ip6\r\n"},
      {"indented markers", "a\n   " + B + "  \n0.0.0.0 x\n\t" + E + "\nb", "a\r\nb\r\n"},
      {"begin without end", "a\n" + B + "\n0.0.0.0 x\n0.0.0.0 y\n", "a\r\n"},
      {"marker inside a longer line", "a\n#x " + B + "\nb  \n", "a\r\n#x " + B + "\r\nb\r\n"},
      {"no marker", "a\r\nb\r\n", std::nullopt},
      {"end marker alone", "a\n" + E + "\nb\n", std::nullopt},
      {"two blocks", B + "\nx\n" + E + "\nkeep\n" + B + "\ny\n" + E + "\n", "keep\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_managed_blocklist(c.in), c.out) << c.name;
  // The second argument sets the line ending of the result, whatever the input used; without it
  // the cases above get CRLF.
  EXPECT_EQ(strip_managed_blocklist("a\r\n" + B + "\r\nx\r\n" + E + "\r\nb\r\n", "\n"), "a\nb\n");
}

TEST(FirewallCleanup, ParsesRuleNamesFromToolListings) {
  // The listing mixes CRLF and LF endings, pads names with blanks and repeats one rule name.
  std::string netsh =
      "\r\nRule Name:                            Brolt_Block_chrome.exe  \r\n"
      "----------------------------------------------------------------------\r\n"
      "Enabled:                              Yes\r\n"
      "Rule Name:                            Other rule\r\n"
      "Rule Name:      Brolt_Block_steam helper.exe\n"
      "Rule Name:                            Brolt_Block_chrome.exe\r\n";
  // Trailing blanks go but the space inside "steam helper.exe" stays. The repeated name is
  // returned twice, in listing order.
  EXPECT_EQ(
      netsh_block_rule_names(netsh),
      (std::vector<std::string>{"Brolt_Block_chrome.exe", "Brolt_Block_steam helper.exe", "Brolt_Block_chrome.exe"}));

  // A rule line carries only its own handle; family, table and chain stand on the enclosing lines,
  // so the parser must remember them. Tables and chains have handles too, and these must not be
  // taken for a rule's.
  std::string nft =
      "table inet filter { # handle 1\n"
      "\tchain output { # handle 2\n"
      "\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\tip daddr 10.0.0.1 drop comment \"Brolt_Block_game\" # handle 7\n"
      "\t\tip daddr 10.0.0.2 drop comment \"keep me\" # handle 8\n"
      "\t}\n"
      "}\n"
      "table ip nat { # handle 3\n"
      "\tchain post { # handle 1\n"
      "\t\tmeta l4proto udp counter drop comment \"Brolt_Block_x\" # handle 12\n"
      "\t}\n"
      "}\n";
  // Handle 7 was read under "table inet filter" and "chain output", which gives inet, filter,
  // output, 7. The second table must replace that state, so handle 12 gets ip, nat, post. The rule
  // commented "keep me" lacks the prefix and is skipped.
  EXPECT_EQ(nft_block_rule_deletions(nft),
            (std::vector<std::vector<std::string>>{{"delete", "rule", "inet", "filter", "output", "handle", "7"},
                                                   {"delete", "rule", "ip", "nat", "post", "handle", "12"}}));
}

TEST(MeteredRestore, ReadsTheCostOnlyForAProfileGuid) {
  const std::string g = "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}";
  struct Case {
    std::string config;
    // A cost of 0 is a restore that writes 0, so it must stay distinct from nullopt.
    std::optional<uint32_t> cost;  // nullopt: nothing restored
  };
  // The GUID decides whether anything is restored, as it becomes part of a registry path: missing
  // braces, a number, "..\..\Run" or text after the closing brace all give nothing. The cost never
  // blocks a restore. An integer keeps its low 32 bits, so 4294967298, which is 2^32 + 2, gives 2,
  // while -1, 1.5, the string "2" and a missing value give 0.
  const std::vector<Case> cases = {
      {R"({"metered_mode_original_state":{"profile_guid":")" + g + R"(","original_cost":1}})", 1u},
      {R"({"metered_mode_original_state":{"profile_guid":")" + g + R"(","original_cost":4294967298}})", 2u},
      {R"({"metered_mode_original_state":{"profile_guid":")" + g + R"(","original_cost":-1}})", 0u},
      {R"({"metered_mode_original_state":{"profile_guid":")" + g + R"(","original_cost":1.5}})", 0u},
      {R"({"metered_mode_original_state":{"profile_guid":")" + g + R"(","original_cost":"2"}})", 0u},
      {R"({"metered_mode_original_state":{"profile_guid":")" + g + R"("}})", 0u},
      {R"({"metered_mode_original_state":{"profile_guid":"0a1b2c3d-4e5f-6789-abcd-ef0123456789"}})", std::nullopt},
      {R"({"metered_mode_original_state":{"profile_guid":7,"original_cost":1}})", std::nullopt},
      {R"({"metered_mode_original_state":{"profile_guid":"..\\..\\Run","original_cost":1}})", std::nullopt},
      {R"({"metered_mode_original_state":{"profile_guid":")" + g + R"(\\x","original_cost":1}})", std::nullopt},
      {R"({"metered_connection_enabled":true})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_metered_restore(c.config);
    EXPECT_EQ(r ? std::optional<uint32_t>(r->original_cost) : std::nullopt, c.cost) << c.config;
  }
}

// Members are initialised in the order they are declared: hosts needs data, and profiles needs
// registry, so neither pair may be swapped.
class UninstallFlow : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  fs::path hosts = data.dir() / "hosts";
  FakeServiceManager sm;
  FakeProcessRunner runner;
  MemoryRegistry registry;
  std::unique_ptr<MeteredProfiles> profiles = make_registry_metered_profiles(registry);
  Console c;
  // Points the code at a hosts file in the temporary folder; without it the cleanup would work on
  // the machine's own file.
  void SetUp() override { data.env().set("BROLT_HOSTS_FILE", hosts.string()); }
  // The flag selects the Windows tools and line endings, so both variants can be tested on one
  // platform.
  int run(bool windows = false) {
    return uninstall_service(UninstallEnv{sm, runner, registry, *profiles, windows}, c.io());
  }
};

TEST_F(UninstallFlow, NothingInstalledPrintsOnlyTheFirstLine) {
  test::write_text(hosts, "127.0.0.1 localhost\n");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(c.out.str(), "Stopping and removing service 'BroltNetworkService'...\n");
  EXPECT_EQ(c.err.str(), "");
  EXPECT_EQ(test::read_text(hosts), "127.0.0.1 localhost\n");
  for (const auto& call : runner.calls()) EXPECT_NE(call.program, "resolvectl");  // no flush without a rewrite
}

TEST_F(UninstallFlow, RemovesBothServicesAndEverythingLeftBehind) {
  sm.services["BroltNetworkService"] = {ServiceDefinition{"BroltNetworkService", "d", "/p"}, true};
  sm.services["BroltTestService"] = {ServiceDefinition{"BroltTestService", "d", "/p"}, true};
  // The value lies in a subkey, so the policy key can only disappear if it is deleted with
  // everything below it.
  ASSERT_TRUE(registry.set_value(Hive::LocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows\\QoS\\Brolt_Turbo_a\\x",
                                 "v", RegValue{1u}));
  // Differs from the prefix in case only and must survive: the match on Brolt_Turbo_ is
  // case-sensitive.
  ASSERT_TRUE(registry.set_value(Hive::LocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows\\QoS\\brolt_turbo_b", "v",
                                 RegValue{1u}));
  test::write_text(data_dir() / "turbo_apps.json", "[]");
  test::write_text(hosts,
                   "127.0.0.1 localhost\n# === BEGIN BROLT MANAGED AD BLOCKLIST ===\n0.0.0.0 ads\n# === END BROLT "
                   "MANAGED AD BLOCKLIST ===\n");
  ::chmod(hosts.c_str(), 0640);
  test::write_text(
      data_dir() / "config.json",
      R"({"metered_mode_original_state":{"profile_guid":"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}","original_cost":1}})");
  // The three-argument nft call is the listing and gets one matching rule. The deletion has seven
  // arguments, so it falls through to the empty success, as does the DNS flush.
  runner.set_handler([](const ProcessRequest& r) -> Result<ProcessOutput> {
    if (r.program == "nft" && r.args.size() == 3)
      return ProcessOutput{
          0, false,
          "table inet f { # handle 1\n chain c { # handle 2\n  drop comment \"Brolt_Block_1\" # handle 5\n }\n}\n", ""};
    return ProcessOutput{0, false, "", ""};
  });

  EXPECT_EQ(run(), 0);
  // The order of the lines is the order of the reports. Removing the firewall rule and
  // turbo_apps.json prints nothing, so those two are checked separately below.
  EXPECT_EQ(c.out.str(),
            "Stopping and removing service 'BroltNetworkService'...\n"
            "Service 'BroltNetworkService' deleted successfully.\n"
            "Legacy service 'BroltTestService' stopped and deleted.\n"
            "Cleaned up Brolt QoS policies from registry.\n"
            "Cleaned up Brolt blocklist from hosts file and flushed DNS.\n"
            "Restored original UserCost (1) on specific DusmSvc profile {0A1B2C3D-4E5F-6789-ABCD-EF0123456789}.\n");
  EXPECT_EQ(c.err.str(), "");
  EXPECT_TRUE(sm.services.empty());
  EXPECT_FALSE(registry.key_exists(Hive::LocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows\\QoS\\Brolt_Turbo_a"));
  EXPECT_TRUE(registry.key_exists(Hive::LocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows\\QoS\\brolt_turbo_b"));
  EXPECT_FALSE(fs::exists(data_dir() / "turbo_apps.json"));
  // With windows false the rewritten file has plain newlines, not the CRLF of the Windows run.
  EXPECT_EQ(test::read_text(hosts), "127.0.0.1 localhost\n");
  struct stat st {};
  ::stat(hosts.c_str(), &st);
  // 0640 was set before the run; the rewrite must carry the old mode over to the new content.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The cost goes into the subkey named "*" below the profile, not into the profile key itself.
  EXPECT_EQ(registry.get_dword(Hive::LocalMachine,
                               "SOFTWARE\\Microsoft\\DusmSvc\\Profiles\\{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\\*",
                               "UserCost"),
            1u);
  auto calls = runner.calls();
  // The listing, one deletion and the flush. The size is asserted first because the next lines
  // index into calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"delete", "rule", "inet", "f", "c", "handle", "5"}));
  EXPECT_EQ(calls[2].program, "resolvectl");
}

TEST_F(UninstallFlow, FailuresAreReportedOnStandardErrorNotAsSuccess) {
  sm.services["BroltNetworkService"] = {ServiceDefinition{"BroltNetworkService", "d", "/p"}, true};
  sm.services["BroltTestService"] = {ServiceDefinition{"BroltTestService", "d", "/p"}, false};
  sm.remove_error = "IO error in winapi call";
  // The exit code stays 0 although neither service could be removed; only standard error tells of
  // it.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(c.out.str(), "Stopping and removing service 'BroltNetworkService'...\n");
  // Both names appear, so a failure on the first service does not keep the second from being
  // tried.
  EXPECT_EQ(c.err.str(),
            "Error deleting service BroltNetworkService: IO error in winapi call\n"
            "Error deleting service BroltTestService: IO error in winapi call\n");
}

TEST_F(UninstallFlow, WindowsToolsGetTheirExactCommandLines) {
  // Without a manager no service can be removed, but the firewall, hosts and DNS steps must still
  // run.
  sm.connect_error = "no manager";
  test::write_text(hosts, "x\n# === BEGIN BROLT MANAGED AD BLOCKLIST ===\n");
  // The single queued output goes to the first command, the rule listing.
  runner.push_output(0, "Rule Name:   Brolt_Block_a b\r\nRule Name:   Other\r\n");
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(test::read_text(hosts), "x\r\n");
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "C:\\Windows\\System32\\netsh.exe");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=all"}));
  // The name with a space is one argument without added quotes, and the rule called Other gets no
  // delete command.
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=Brolt_Block_a b"}));
  EXPECT_EQ(calls[2].program, "ipconfig");
  EXPECT_EQ(calls[2].args, std::vector<std::string>{"/flushdns"});
  EXPECT_EQ(sm.calls, std::vector<std::string>{"connect"});
}

}  // namespace
}  // namespace brolt
