// The Linux side for real, in network namespaces this test creates, never on
// this machine's own settings: a client behind a router whose far link has
// the PPPoE MTU. Inside the client (this test program run again under
// `ip netns exec`) a declined prompt, two presets and a revert go through the
// real helper, sysctl files, sysfs, `ip` and a real path-MTU probe; outside,
// the client's settings are read back and must be exactly as before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "desktop/core/network/optimizer_audit.h"
#include "desktop/core/network/optimizer_presets.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "desktop/core/settings/settings_file.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Takes a whole command line, which must hold at least the program name. A program that cannot
// start and one that exits with a nonzero code both come back as an error, so callers need a
// single check. On success the result is the standard output.
Result<std::string> run(std::vector<std::string> argv) {
  std::string program = argv.front();
  argv.erase(argv.begin());
  auto out = system_process_runner().run({program, argv, std::nullopt, std::chrono::seconds(30), {}});
  if (!out) return fail(out.error());
  if (out->exit_code != 0) return fail(program + " " + (argv.empty() ? "" : argv[0]) + ": " + out->err);
  return out->out;
}

// Three namespaces, removed (with their links) when the test ends.
class Namespaces {
 public:
  // The process id goes into each name, so two runs at once do not collide: role c in process 4711
  // gives brolt-c-4711.
  Namespaces() : tag_(std::to_string(::getpid())) {}
  // Failures are ignored because cleanup has nobody to report to. Deleting a namespace also
  // destroys the veth ends inside it, so links need no separate removal.
  ~Namespaces() {
    for (const auto& n : made_) (void)run({"ip", "netns", "del", n});
  }
  std::string name(const std::string& role) const { return "brolt-" + role + "-" + tag_; }
  // The name is remembered only after the creation succeeded, so the destructor never deletes a
  // namespace that this object did not make.
  Status add(const std::string& role) {
    if (auto r = run({"ip", "netns", "add", name(role)}); !r) return fail(r.error());
    made_.push_back(name(role));
    return {};
  }
  // Puts the `ip netns exec` prefix before the command. The arguments are taken by value, so the
  // caller's table stays unchanged.
  Status in(const std::string& role, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name(role)});
    if (auto r = run(argv); !r) return fail(r.error());
    return {};
  }
  // A failed read returns its error as text instead of stopping, so it shows up in the printed
  // settings when a comparison fails.
  std::string read(const std::string& role, const std::string& path) {
    auto r = run({"ip", "netns", "exec", name(role), "cat", path});
    return r ? *r : "<unreadable: " + r.error() + ">";
  }

 private:
  std::string tag_;
  std::vector<std::string> made_;
};

// Holds the files' raw text, newlines included. The defaulted comparison covers the five fields,
// so a field added here is compared without further work.
struct ClientSettings {
  std::string congestion, moderate_rcvbuf, ecn, mtu, rps;
  bool operator==(const ClientSettings&) const = default;
};

// Reads with `cat` from outside the client, without the code under test, so the before and after
// comparison does not rely on what that code reports.
ClientSettings read_client(Namespaces& ns) {
  return {ns.read("c", "/proc/sys/net/ipv4/tcp_congestion_control"),
          ns.read("c", "/proc/sys/net/ipv4/tcp_moderate_rcvbuf"), ns.read("c", "/proc/sys/net/ipv4/tcp_ecn"),
          ns.read("c", "/sys/class/net/c0/mtu"), ns.read("c", "/sys/class/net/c0/queues/rx-0/rps_cpus")};
}

// GoogleTest finds this by argument lookup and uses it when an EXPECT_EQ on the settings fails.
// Without it the message would show raw bytes.
void PrintTo(const ClientSettings& s, std::ostream* os) {
  *os << "{" << s.congestion << "|" << s.moderate_rcvbuf << "|" << s.ecn << "|" << s.mtu << "|" << s.rps << "}";
}

TEST(NetworkNamespace, PresetsAndRevertLeaveTheClientAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  // The first creation doubles as the check that `ip netns` works here, so its failure skips the
  // test. Once it has worked, a failure for the other two is a real one.
  if (!ns.add("c")) GTEST_SKIP() << "ip netns is not available here";
  ASSERT_TRUE(ns.add("r"));
  ASSERT_TRUE(ns.add("s"));
  // Both ends of each pair are created directly in their namespaces, so no interface appears among
  // the host's own. The path is c0 to r0 in the router, then r1 to s1 in the server.
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "add", "c0", "netns", ns.name("c"), "type", "veth", "peer", "name", "r0", "netns", ns.name("r")},
      {"ip", "link", "add", "r1", "netns", ns.name("r"), "type", "veth", "peer", "name", "s1", "netns", ns.name("s")},
  };
  for (const auto& argv : setup) ASSERT_TRUE(run(argv));
  // Order matters: the client's default route is refused until c0 has its address and is up,
  // because the gateway must be reachable first. Only the far link gets MTU 1492, while c0 keeps
  // 1500, so the client can learn the smaller size only by probing through the router. The server
  // needs its own default route for replies to find the way back.
  const std::vector<std::pair<std::string, std::vector<std::string>>> inside = {
      {"c", {"ip", "link", "set", "lo", "up"}},
      {"c", {"ip", "addr", "add", "10.99.1.2/24", "dev", "c0"}},
      {"c", {"ip", "link", "set", "c0", "up"}},
      {"c", {"ip", "route", "add", "default", "via", "10.99.1.1"}},
      {"r", {"ip", "addr", "add", "10.99.1.1/24", "dev", "r0"}},
      {"r", {"ip", "addr", "add", "10.99.2.1/24", "dev", "r1"}},
      {"r", {"ip", "link", "set", "r1", "mtu", "1492"}},
      {"r", {"ip", "link", "set", "r0", "up"}},
      {"r", {"ip", "link", "set", "r1", "up"}},
      {"r", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
      {"s", {"ip", "addr", "add", "10.99.2.2/24", "dev", "s1"}},
      {"s", {"ip", "link", "set", "s1", "mtu", "1492"}},
      {"s", {"ip", "link", "set", "s1", "up"}},
      {"s", {"ip", "route", "add", "default", "via", "10.99.2.1"}},
      // Settings the presets will change, not at their defaults.
      {"c", {"sysctl", "-qw", "net.ipv4.tcp_congestion_control=reno"}},
      {"c", {"sysctl", "-qw", "net.ipv4.tcp_moderate_rcvbuf=0"}},
      {"c", {"sysctl", "-qw", "net.ipv4.tcp_ecn=2"}},
  };
  for (const auto& [role, argv] : inside) ASSERT_TRUE(ns.in(role, argv)) << argv[0] << " " << argv[1];
  const ClientSettings before = read_client(ns);
  // Confirms that the sysctl took hold and that reading works before the settings serve as the
  // reference. The kernel ends the value with a newline.
  ASSERT_EQ(before.congestion, "reno\n");

  test::TempDir dir;
  fs::path prompt = dir / "prompt";
  // Plays the approval prompt. While the file named by DECLINE exists it exits with 126, which
  // must come out as a declined approval; otherwise it replaces itself with the command it was
  // given.
  test::write_text(prompt, "#!/bin/sh\n[ -e \"$DECLINE\" ] && exit 126\nexec \"$@\"\n");
  ::chmod(prompt.c_str(), 0755);
  // The file's mere existence makes the prompt decline, so the inner run starts in that state and
  // later deletes the file to approve.
  test::write_text(dir / "decline", "");
  fs::path self = fs::read_symlink("/proc/self/exe");
  // Runs this same program again inside the client. The DISABLED_ prefix keeps the inner test out
  // of ordinary runs, so it takes both the filter and the second flag to start it. The probe
  // address is the server's, which forces the probe across the 1492 link.
  test::ChildProcess inner(
      {"ip", "netns", "exec", ns.name("c"), self.string(), "--gtest_filter=NetworkNamespace.DISABLED_InsideTheClient",
       "--gtest_also_run_disabled_tests"},
      {{"BROLT_DATA_DIR", (dir / "data").string()},
       {"BROLT_TEST_PROMPT", prompt.string()},
       {"DECLINE", (dir / "decline").string()},
       {"BROLT_MTU_PROBE_ADDRESS", "10.99.2.2"},
       {"BROLT_LOCALTIME_FILE", test::zone_file("Etc/UTC").string()}},
      dir.path());
  auto status = inner.wait(std::chrono::minutes(3));
  ASSERT_EQ(status, 0) << inner.out() << inner.err();
  // By default a filter that matches no test also exits with 0, so the status alone would not
  // notice a renamed inner test.
  EXPECT_NE(inner.out().find("[  PASSED  ] 1 test"), std::string::npos) << inner.out();

  EXPECT_EQ(read_client(ns), before);
  EXPECT_FALSE(fs::exists(dir / "data" / "optimizer_snapshot.json"));
}

// Run by the test above, inside the client's namespace.
TEST(NetworkNamespace, DISABLED_InsideTheClient) {
  // The variable is read without a check, since the outer test sets it. Running this test by hand
  // needs the same environment.
  const fs::path decline = *env_text("DECLINE");
  auto registry = make_system_registry();
  LinuxToolsEnv tools_env{.runner = system_process_runner(), .registry = *registry, .net = system_net_info()};
  // A fixed link report keeps the audit independent of the speed and type that a veth pair shows.
  tools_env.link = [] { return AdapterLink{10000.0, "ethernet"}; };
  // The helper binary is the real one; only the program that asks for approval is replaced by the
  // script.
  tools_env.launch = HelperLaunch{BROLT_NETOPS_HELPER_BIN, *env_text("BROLT_TEST_PROMPT")};
  auto tools = make_linux_network_tools(std::move(tools_env));
  FakeClock clock;
  OptimizerEnv env{*tools, *registry, clock};
  // These sysctls belong to the network namespace, so the same /proc path shows the client's
  // values here and not the host's.
  auto setting = [](const char* name) { return test::read_text(fs::path("/proc/sys/net/ipv4") / name); };

  OptimizerAudit audit = build_optimizer_audit(*tools);
  EXPECT_EQ(audit.adapter_name, "c0");
  // The kernel's reno is reported under the name newreno.
  EXPECT_EQ(audit.congestion_provider, "newreno");
  // The outer test set tcp_moderate_rcvbuf to 0, which the audit reports as disabled autotuning.
  EXPECT_EQ(audit.tcp_autotuning_level, "disabled");
  // A tcp_ecn of 2 accepts ECN when the other side asks but does not request it, and the audit
  // counts that as off.
  EXPECT_FALSE(audit.ecn_enabled);
  EXPECT_FALSE(audit.rss_enabled);
  EXPECT_EQ(audit.current_mtu, 1500u);
  EXPECT_EQ(audit.optimal_mtu, 1492u);  // the router's link says so
  EXPECT_TRUE(audit.delivery_optimization_p2p);

  // A declined prompt changes nothing, and leaves no restore point.
  auto declined = apply_optimizer_preset(env, "auto", std::nullopt);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "Administrator approval was declined, so no changes were made.");
  EXPECT_EQ(setting("tcp_congestion_control"), "reno\n");
  EXPECT_EQ(test::read_text("/sys/class/net/c0/mtu"), "1500\n");
  EXPECT_EQ(read_active_optimizer_preset(), std::nullopt);
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  // From here on the prompt script runs the helper instead of refusing.
  fs::remove(decline);

  auto first = apply_optimizer_preset(env, "auto", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->snapshot_taken);
  // Kept as text so that the second preset can be shown to leave the file untouched.
  const std::string restore_point = test::read_text(optimizer_snapshot_path());
  // Outside the first namespace the kernel only lets the host's allowed
  // algorithms become the default; a refused one leaves the old one.
  const bool cubic_allowed = setting("tcp_allowed_congestion_control").find("cubic") != std::string::npos;
  EXPECT_EQ(setting("tcp_congestion_control"), cubic_allowed ? "cubic\n" : "reno\n");
  EXPECT_EQ(setting("tcp_moderate_rcvbuf"), "1\n");
  EXPECT_EQ(setting("tcp_ecn"), "1\n");
  EXPECT_EQ(test::read_text("/sys/class/net/c0/mtu"), "1492\n");
  // The audit is built again because the earlier object holds the values from before the change.
  EXPECT_TRUE(build_optimizer_audit(*tools).rss_enabled);
  EXPECT_FALSE(tools->delivery_optimization_p2p());

  auto second = apply_optimizer_preset(env, "gaming", std::nullopt);
  ASSERT_TRUE(second) << second.error();
  // The restore point must still describe the state before the first preset. If the second preset
  // replaced it, the revert would bring back the first preset's MTU of 1492 instead of 1500.
  EXPECT_EQ(test::read_text(optimizer_snapshot_path()), restore_point);
  EXPECT_EQ(read_active_optimizer_preset(), "gaming");

  // One revert undoes both presets, since it goes back to the single restore point and not one
  // step at a time.
  auto revert = revert_optimizer_preset(env);
  ASSERT_TRUE(revert) << revert.error();
  EXPECT_EQ(setting("tcp_congestion_control"), "reno\n");
  EXPECT_EQ(setting("tcp_moderate_rcvbuf"), "0\n");
  EXPECT_EQ(setting("tcp_ecn"), "2\n");
  EXPECT_EQ(test::read_text("/sys/class/net/c0/mtu"), "1500\n");
  EXPECT_TRUE(tools->delivery_optimization_p2p());
  // Restore point and recorded preset must both go, or the system would still count as optimized
  // after the revert.
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  EXPECT_EQ(read_active_optimizer_preset(), std::nullopt);
}

}  // namespace
}  // namespace brolt
