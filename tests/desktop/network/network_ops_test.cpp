// The typed network operations: what is refused, the exact PowerShell each
// renders, the helper's argument form, and the Linux executor over a
// stand-in /proc/sys and sysfs with the tools answered from recordings.
#include <gtest/gtest.h>

#include "desktop/core/network/network_ops.h"
#include "platform/testing/fake_process_runner.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace netop;

TEST(NetworkOps, RefusesValuesThatCouldChangeACommand) {
  const std::string guid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  // Each row pairs an operation with whether it may run. MTU limits are inclusive: 576 and 9216
  // pass, 575 and 9217 do not. A DNS entry must be an address as a whole, so a leading space or
  // trailing text is refused, while an IPv6 scope such as %eth0 is allowed. Interface names may
  // not be empty or hold a line break. A Wi-Fi cost change needs a name and a wired one a
  // well-formed GUID; the other field does not make up for it.
  const std::vector<std::pair<NetOp, bool>> cases = {
      {CongestionProvider{"cubic"}, true},
      {CongestionProvider{"cubic;reg delete"}, false},
      {Autotuning{"highlyrestricted"}, true},
      {Autotuning{"normal' ; Remove-Item C:\\"}, false},
      {DnsServers{"Wi-Fi", {"192.0.2.1", "2001:db8::1", "fe80::1%eth0"}}, true},
      {DnsServers{"Wi-Fi", {"1.1.1.1'); Stop-Computer; ('"}}, false},
      {DnsServers{"Wi-Fi", {"1.1.1"}}, false},
      {DnsServers{"Wi-Fi", {" 1.1.1.1"}}, false},
      {DnsServers{"", {}}, false},
      {DnsServers{"Wi\nFi", {}}, false},
      {AdapterMtu{"eth0", 576}, true},
      {AdapterMtu{"eth0", 9216}, true},
      {AdapterMtu{"eth0", 575}, false},
      {AdapterMtu{"eth0", 9217}, false},
      {ConnectionCost{false, "", guid, true}, true},
      {ConnectionCost{false, "", "{x\" /f; calc; \"}", true}, false},
      {ConnectionCost{true, "Café ' $(x) `n", "", true}, true},
      {ConnectionCost{true, "", guid, true}, false},
  };
  // The rendered statement is only text for the failure message; nothing here runs it.
  for (const auto& [op, ok] : cases) EXPECT_EQ(validate_op(op).has_value(), ok) << powershell_statements(op).front();
}

TEST(NetworkOps, RendersTheExactPowerShellStatements) {
  // PowerShell also accepts the typographic quote as a string delimiter, so it has to be doubled
  // just like the ASCII one. Escaping only the ASCII quote would let such a name end the string
  // early.
  const std::string alias = "Bob's \xE2\x80\x99LAN";  // ASCII and typographic quotes
  // Statements come out in the order of this list. Some pairs are not mirror images: turning
  // Energy-Efficient Ethernet off also addresses the Green settings, turning it on does not. A
  // missing DeliveryOptimization value removes the policy entry, and an empty DNS list resets the
  // servers.
  const std::vector<NetOp> ops = {
      CongestionProvider{"cubic"},
      Autotuning{"normal"},
      ReceiveSideScaling{alias, true},
      Ecn{false},
      EnergyEfficientEthernet{alias, false},
      EnergyEfficientEthernet{alias, true},
      DeliveryOptimization{1},
      DeliveryOptimization{std::nullopt},
      DnsServers{alias, {"1.1.1.1", "8.8.8.8"}},
      DnsServers{alias, {}},
      AdapterMtu{alias, 1492},
      FlushDns{},
      ResetWinsock{},
      ResetIpStack{},
      ConnectionCost{true, "Home 'Net' $(calc)", "", true},
      ConnectionCost{false, "", "{4D36E972-E325-11CE-BFC1-08002BE10318}", false},
  };
  // The interface name as it must appear wherever it is used: in single quotes, with both kinds of
  // quote doubled.
  const std::string q = "'Bob''s \xE2\x80\x99\xE2\x80\x99LAN'";
  // The script first sets the error preference to SilentlyContinue, so a failing cmdlet does not
  // keep the later statements from running. A wired connection takes two statements, the registry
  // value and the restart of the service, and 0 is the value for not metered.
  EXPECT_EQ(
      powershell_script(ops, true),
      "$ErrorActionPreference = 'SilentlyContinue';\n"
      "netsh int tcp set supplemental template=internet congestionprovider=cubic;\n"
      "netsh int tcp set global autotuninglevel=normal;\n"
      "netsh int tcp set global rss=enabled;\n"
      "netsh int tcp set global ecncapability=disabled;\n"
      "Set-NetAdapterAdvancedProperty -Name " +
          q +
          " -DisplayName '*Energy-Efficient*', '*Green*' -DisplayValue 'Disabled' -NoRestart;\n"
          "Set-NetAdapterAdvancedProperty -Name " +
          q +
          " -DisplayName '*Energy-Efficient*' -DisplayValue 'Enabled' -NoRestart;\n"
          "New-Item -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' -Force | "
          "Out-Null;\n"
          "Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' -Name "
          "'DODownloadMode' -Value 1 -Type DWord;\n"
          "Remove-ItemProperty -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' "
          "-Name 'DODownloadMode' -ErrorAction SilentlyContinue;\n"
          "Set-DnsClientServerAddress -InterfaceAlias " +
          q +
          " -ServerAddresses @('1.1.1.1','8.8.8.8');\n"
          "Set-DnsClientServerAddress -InterfaceAlias " +
          q +
          " -ResetServerAddresses;\n"
          "netsh int ipv4 set subinterface " +
          q +
          " mtu=1492 store=persistent;\n"
          "ipconfig /flushdns;\n"
          "netsh winsock reset;\n"
          "netsh int ip reset;\n"
          "netsh wlan set profileparameter name='Home ''Net'' $(calc)' cost=Fixed;\n"
          "reg.exe add \"HKLM\\SOFTWARE\\Microsoft\\DusmSvc\\Profiles\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\*\" "
          "/v UserCost /t REG_DWORD /d 0 /f | Out-Null;\n"
          "Restart-Service -Name DusmSvc -Force;\n");
}

TEST(NetworkOps, HelperArgumentsRoundTripAndRefuseAnythingElse) {
  const std::vector<NetOp> ops = {
      CongestionProvider{"newreno"},
      Autotuning{"disabled"},
      ReceiveSideScaling{"eth0", false},
      Ecn{true},
      EnergyEfficientEthernet{"eth0", false},
      DeliveryOptimization{1},
      DnsServers{"eth0", {"1.1.1.1", "2001:db8::1"}},
      DnsServers{"eth0", {}},
      AdapterMtu{"eth0", 1492},
      FlushDns{},
      ResetWinsock{},
      ResetIpStack{},
      ConnectionCost{true, "Home", "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}", true},
  };
  // DeliveryOptimization yields no arguments, so thirteen operations give twelve commands. An
  // empty server list becomes the separate word dns-reset, and the cost change is passed by GUID
  // without the profile name.
  auto args = helper_arguments(ops);
  EXPECT_EQ(args, (std::vector<std::string>{
                      "congestion", "newreno",       "autotuning", "disabled", "rss",
                      "eth0",       "off",           "ecn",        "on",       "eee",
                      "eth0",       "off",           "dns",        "eth0",     "1.1.1.1,2001:db8::1",
                      "dns-reset",  "eth0",          "mtu",        "eth0",     "1492",
                      "flush-dns",  "winsock-reset", "ip-reset",   "metered",  "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}",
                      "on"}));
  auto back = parse_helper_arguments(args);
  ASSERT_TRUE(back) << back.error();
  // The argument forms are compared, not the operations, because the parsed list cannot contain
  // what the first conversion left out.
  EXPECT_EQ(helper_arguments(*back), args);

  // Covers an unknown word, a missing value, values out of range and malformed names. A device
  // name becomes part of a sysfs path, so slashes are refused, and a leading dash could be taken
  // for an option by the tools. An empty address list is refused because a reset has its own word,
  // and metered accepts a GUID but not a profile name.
  const std::vector<std::vector<std::string>> refused = {
      {"sh", "-c", "id"},        {"congestion", "cubic; reboot"}, {"autotuning"},
      {"mtu", "eth0", "100000"}, {"mtu", "eth0", "-1"},           {"mtu", "../../etc", "1500"},
      {"mtu", "-eth0", "1500"},  {"rss", "eth0", "maybe"},        {"dns", "eth0", "1.1.1.1,$(reboot)"},
      {"dns", "eth0", ""},       {"metered", "Home", "on"},       {"eee", "a/b", "off"},
  };
  for (const auto& r : refused) EXPECT_FALSE(parse_helper_arguments(r)) << r.front();
}

class LinuxExecutor : public ::testing::Test {
 protected:
  LinuxExecutor() {
    paths_ = {dir_ / "proc_sys", dir_ / "sys_class_net"};
    // The start value bbr is one that neither test value writes (newreno gives reno, default gives
    // cubic), so a write that did not happen cannot pass unnoticed.
    put("proc_sys/net/ipv4/tcp_congestion_control", "bbr\n");
    put("proc_sys/net/ipv4/tcp_moderate_rcvbuf", "1\n");
    put("proc_sys/net/ipv4/tcp_ecn", "2\n");
    put("sys_class_net/eth0/queues/rx-0/rps_cpus", "00\n");
  }
  void put(const std::string& rel, const std::string& text) { test::write_text(dir_ / rel, text); }
  std::string get(const std::string& rel) { return test::read_text(dir_ / rel); }
  // Clears the reports of the previous run but not the log or the runner's recorded calls, which
  // add up over the runs of one test. Log lines and outcome reports arrive through separate
  // callbacks.
  Status run(const std::vector<NetOp>& ops, bool keep_going = true) {
    reports_.clear();
    return execute_linux_ops(
        ops, OpExecution{runner_, paths_, [this](const std::string& l) { log_.push_back(l); }, keep_going,
                         [this](size_t i, const OpOutcome& o) { reports_.push_back(op_outcome_line(i, o)); }});
  }
  // Joins program and arguments into one list per call, so expectations read like command lines.
  std::vector<std::vector<std::string>> argvs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner_.calls()) {
      std::vector<std::string> a{c.program};
      a.insert(a.end(), c.args.begin(), c.args.end());
      out.push_back(a);
    }
    return out;
  }

  test::TempDir dir_;
  LinuxNetPaths paths_;
  FakeProcessRunner runner_;
  std::vector<std::string> log_;
  std::vector<std::string> reports_;
};

TEST_F(LinuxExecutor, WritesKernelSettingsAndTakesThemBack) {
  ASSERT_TRUE(
      run({CongestionProvider{"newreno"}, Autotuning{"disabled"}, Ecn{true}, ReceiveSideScaling{"eth0", true}}));
  // The shared name newreno is written as reno, the kernel's own name for it.
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_congestion_control"), "reno\n");
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_moderate_rcvbuf"), "0\n");
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_ecn"), "1\n");
  // The mask may depend on the processors of the machine running the test, so the check is only
  // that it changed.
  EXPECT_NE(get("sys_class_net/eth0/queues/rx-0/rps_cpus"), "00\n");

  ASSERT_TRUE(
      run({CongestionProvider{"default"}, Autotuning{"normal"}, Ecn{false}, ReceiveSideScaling{"eth0", false}}));
  // The name default is written as cubic, not as the bbr that was there before: the executor does
  // not remember earlier values.
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_congestion_control"), "cubic\n");
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_moderate_rcvbuf"), "1\n");
  // Turning ECN off from 1 writes 2, which still accepts ECN when the other side asks for it.
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_ecn"), "2\n");
  // The start text was 00 and the text written is 0. Both are an empty processor mask, so compare
  // the meaning and not the text.
  EXPECT_EQ(get("sys_class_net/eth0/queues/rx-0/rps_cpus"), "0\n");

  // ECN already off in another way stays as it is.
  put("proc_sys/net/ipv4/tcp_ecn", "0\n");
  ASSERT_TRUE(run({Ecn{false}}));
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_ecn"), "0\n");
  // Calls are kept over the three runs, so this shows that none of them started a tool: these
  // settings are plain file writes.
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(LinuxExecutor, UsesNetworkManagerWhereItManagesTheDevice) {
  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  // Answers the device query with a connection id and type, and lets other commands succeed
  // without output. The size check comes first because shorter commands have no fifth argument.
  runner_.set_handler([&](const ProcessRequest& r) -> Result<ProcessOutput> {
    if (r.program == "nmcli" && r.args.size() > 4 && r.args[3] == "device" && r.args[4] == "show")
      return ProcessOutput{0, false, "GENERAL.CON-UUID:" + uuid + "\nGENERAL.TYPE:ethernet\n", ""};
    return ProcessOutput{0, false, "", ""};
  });
  ASSERT_TRUE(run({DnsServers{"eth0", {"1.1.1.1", "8.8.8.8"}}, AdapterMtu{"eth0", 1492}, DnsServers{"eth0", {}},
                   ConnectionCost{false, "", "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}", true}, FlushDns{}}));
  const auto a = argvs();
  // The device is queried once, although four later commands use its connection id. Setting IPv4
  // servers touches only the IPv4 properties, while a reset clears both families. The MTU is
  // applied to the running link and then stored in the connection, under a property chosen by the
  // type ethernet. The cost change takes its id from the GUID, without braces and in lower case.
  const std::vector<std::vector<std::string>> want = {
      {"nmcli", "-t", "-f", "GENERAL.CON-UUID,GENERAL.TYPE", "device", "show", "eth0"},
      {"nmcli", "connection", "modify", "uuid", uuid, "ipv4.dns", "1.1.1.1,8.8.8.8", "ipv4.ignore-auto-dns", "yes"},
      {"nmcli", "device", "reapply", "eth0"},
      {"ip", "link", "set", "dev", "eth0", "mtu", "1492"},
      {"nmcli", "connection", "modify", "uuid", uuid, "802-3-ethernet.mtu", "1492"},
      {"nmcli", "connection", "modify", "uuid", uuid, "ipv4.dns", "", "ipv4.ignore-auto-dns", "no", "ipv6.dns", "",
       "ipv6.ignore-auto-dns", "no"},
      {"nmcli", "device", "reapply", "eth0"},
      {"nmcli", "connection", "modify", "uuid", uuid, "connection.metered", "yes"},
      {"resolvectl", "flush-caches"},
  };
  EXPECT_EQ(a, want);
}

TEST_F(LinuxExecutor, FallsBackToResolvedAndKeepsGoingPastFailures) {
  // Here nmcli cannot be started at all and ethtool runs but fails, two kinds of failure that must
  // be handled differently: the first leads to another tool, the second is reported.
  runner_.set_handler([](const ProcessRequest& r) -> Result<ProcessOutput> {
    if (r.program == "nmcli") return fail("No such file or directory (os error 2)");
    if (r.program == "ethtool")
      return ProcessOutput{76, false, "", "Cannot set EEE settings: Operation not supported\n"};
    return ProcessOutput{0, false, "", ""};
  });
  // The run counts as a success although one operation fails, because others took effect. The
  // details are in the log and the reports.
  ASSERT_TRUE(run({DnsServers{"eth0", {"1.1.1.1"}}, EnergyEfficientEthernet{"eth0", false}, DnsServers{"eth0", {}},
                   ResetWinsock{}}));
  const auto a = argvs();
  // Call 0 is the attempt with nmcli, so the fallback is call 1. The last call is checked with
  // back(), which leaves open how many calls came before it.
  EXPECT_EQ(a[1], (std::vector<std::string>{"resolvectl", "dns", "eth0", "1.1.1.1"}));
  EXPECT_EQ(a[2], (std::vector<std::string>{"ethtool", "--set-eee", "eth0", "eee", "off"}));
  EXPECT_EQ(a.back(), (std::vector<std::string>{"resolvectl", "revert", "eth0"}));
  // A failure and a skip are both logged; the two DNS changes that worked leave no line.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "eee eth0 off: ethtool exited with 76: Cannot set EEE settings: Operation not supported");
  EXPECT_EQ(log_[1], "winsock reset: no equivalent on this system, skipped");
  // Every op is reported, so that only what took effect is recorded.
  EXPECT_EQ(reports_,
            (std::vector<std::string>{
                "op 0 done", "op 1 failed ethtool exited with 76: Cannot set EEE settings: Operation not supported",
                "op 2 done", "op 3 skipped no equivalent on this system"}));

  // Without keep-going the first failure stops the run; when every change
  // fails, keep-going reports it too.
  EXPECT_FALSE(run({EnergyEfficientEthernet{"eth0", false}, Ecn{true}}, false));
  // The ECN change came second in the list, so the untouched file shows that the run stopped at
  // the failure. The single report below says the same.
  EXPECT_EQ(get("proc_sys/net/ipv4/tcp_ecn"), "2\n");
  EXPECT_EQ(reports_.size(), 1u);
  // Keep-going is on here, but the only operation failed, so nothing took effect and the run
  // fails.
  EXPECT_FALSE(run({EnergyEfficientEthernet{"eth0", false}}));
  // Nothing to do is not a failure: the run goes on and says so.
  runner_.set_handler([](const ProcessRequest&) -> Result<ProcessOutput> { return fail("not found"); });
  // A resolver tool that cannot be started makes the flush a skip, not a failure. Two skips
  // therefore still give success.
  ASSERT_TRUE(run({FlushDns{}, ResetIpStack{}}));
  EXPECT_EQ(reports_, (std::vector<std::string>{"op 0 skipped no resolver cache on this system",
                                                "op 1 skipped no equivalent on this system"}));
}

TEST(OpOutcomes, ReportLinesReadBackAndASilentOpFailed) {
  // A default outcome means done, which is why an empty one stands for success in the expected
  // lists below.
  EXPECT_EQ(op_outcome_line(0, {}), "op 0 done");
  // Line breaks and tabs in the message become spaces, because the report carries one operation
  // per line and a second line would be lost or misread.
  EXPECT_EQ(op_outcome_line(12, {OpState::Failed, "resolvectl exited with 1:\nline two\tend"}),
            "op 12 failed resolvectl exited with 1: line two end");
  // Valid lines are mixed with ones to ignore: an index past the end, an unknown state, a negative
  // or malformed index, and a tool's own output that merely contains a report. The carriage return
  // after the message for op 1 must be trimmed.
  const std::string report =
      "op 0 done\n"
      "op 1 failed resolvectl exited with 1: Permission denied\r\n"
      "op 3 skipped no equivalent on this system\n"
      "op 9 done\n"   // no such op
      "op 2 donee\n"  // no such state
      "op -1 done\n"
      "op 02x done\n"
      "resolvectl: op 2 done\n";
  // With four operations expected, op 2 has no valid line and so counts as failed. Treating
  // silence as success would record a change that nobody confirmed.
  EXPECT_EQ(parse_op_outcomes(report, 4),
            (std::vector<OpOutcome>{{},
                                    {OpState::Failed, "resolvectl exited with 1: Permission denied"},
                                    {OpState::Failed, "the helper did not report this change"},
                                    {OpState::Skipped, "no equivalent on this system"}}));
  EXPECT_EQ(parse_op_outcomes("", 1),
            (std::vector<OpOutcome>{{OpState::Failed, "the helper did not report this change"}}));
  // The result has one entry per expected operation, so a count of zero gives an empty list
  // whatever the report says.
  EXPECT_TRUE(parse_op_outcomes(report, 0).empty());
}

}  // namespace
}  // namespace brolt
