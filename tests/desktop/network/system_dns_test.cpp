// The DNS switch and reading the servers in use: the Windows scripts and
// registry values from recordings, and the Linux sources (the registry store,
// NetworkManager, systemd-resolved, resolv.conf) with the helper runs.
#include <gtest/gtest.h>

#include "desktop/core/network/system_dns.h"
#include "tests/desktop/network/windows_machine.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// The Linux and Windows fake machines use this same adapter id, so values written under kTcpip are
// the ones their tools look up.
const std::string kGuid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
const std::string kTcpip = std::string(kTcpipInterfacesKey) + "\\" + kGuid;

// The change and the cache flush travel in one script, so one run does both. A missing list and an
// empty list both mean reset, the quote in "Bob's LAN" is doubled for a PowerShell single-quoted
// string, and blanks around an address are trimmed.
TEST(WindowsDns, SetsOrResetsWithAPlainRunFirst) {
  struct Case {
    std::string alias;
    std::optional<std::vector<std::string>> servers;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"Wi-Fi", std::vector<std::string>{"192.0.2.1", "192.0.2.2"},
       "Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ServerAddresses @('192.0.2.1','192.0.2.2'); ipconfig "
       "/flushdns"},
      {"Bob's LAN", std::vector<std::string>{},
       "Set-DnsClientServerAddress -InterfaceAlias 'Bob''s LAN' -ResetServerAddresses; ipconfig /flushdns"},
      {"Wi-Fi", std::nullopt,
       "Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses; ipconfig /flushdns"},
      {"Wi-Fi", std::vector<std::string>{" 2001:db8::1 "},
       "Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ServerAddresses @('2001:db8::1'); ipconfig /flushdns"},
  };
  for (const auto& c : cases) {
    test::WindowsMachine m;
    m.adapter.friendly_name = c.alias;
    ASSERT_TRUE(apply_dns_servers(*m.tools, c.servers));
    ASSERT_EQ(m.plain_scripts.size(), 1u);
    EXPECT_EQ(m.plain_scripts[0], c.script);
    EXPECT_TRUE(m.elevated_scripts.empty());
  }
}

TEST(WindowsDns, ElevatesOnlyWhenThePlainRunFails) {
  const std::vector<std::string> servers{"192.0.2.1"};
  test::WindowsMachine m;
  // Only the plain run fails here; elevated_exit is still 0, so the whole call succeeds through
  // the second attempt.
  m.plain_exit = 1;
  ASSERT_TRUE(apply_dns_servers(*m.tools, servers));
  ASSERT_EQ(m.elevated_scripts.size(), 1u);
  EXPECT_EQ(
      m.elevated_scripts[0],
      "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('192.0.2.1'); ipconfig /flushdns");
  // The script text is the fourth argument, and rfind with position 0 returning 0 is a starts-with
  // test. The wrapper needs -Wait and -PassThru to see the exit code of the elevated process.
  const std::string wrapper = m.runner.calls().back().args[3];
  EXPECT_EQ(wrapper.rfind("$p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
                          "-ArgumentList '-NoProfile -EncodedCommand ",
                          0),
            0u);

  // plain_exit is still 1, so both attempts fail now and the elevated run's error text comes back
  // unchanged, line ending included.
  m.elevated_exit = 1;
  m.elevated_err = "The operation was canceled by the user.\r\n";
  EXPECT_EQ(apply_dns_servers(*m.tools, servers).error(),
            "DNS configuration failed: The operation was canceled by the user.\r\n");

  // Entries that are not addresses never reach PowerShell.
  const size_t runs = m.runner.calls().size();
  // The quote in this entry would close the PowerShell string and turn the rest into commands, so
  // the whole entry has to be an address, not just its beginning.
  EXPECT_EQ(apply_dns_servers(*m.tools, std::vector<std::string>{"1.1.1.1'); Restart-Computer; ('"}).error(),
            "DNS configuration failed: not an IP address: 1.1.1.1'); Restart-Computer; ('");
  // The extra bytes are the UTF-8 form of the curly apostrophe U+2019, which PowerShell also
  // accepts as a single quote, so looking for the ASCII quote alone would not be enough.
  EXPECT_EQ(apply_dns_servers(*m.tools, std::vector<std::string>{"1.1.1.1\xE2\x80\x99"})
                .error()
                .rfind("DNS configuration failed: not an IP address", 0),
            0u);
  // The count was taken before the two bad entries, so equality shows that neither started a
  // process.
  EXPECT_EQ(m.runner.calls().size(), runs);

  // Without an adapter a change is refused, whereas reading falls back to the name "Ethernet", as
  // the next test shows.
  m.adapter = {};
  EXPECT_EQ(apply_dns_servers(*m.tools, servers).error(), "No active network adapter detected");
}

TEST(WindowsDns, ReadsTheInterfaceKeyThenPowerShell) {
  struct Case {
    std::optional<std::string> name_server, dhcp_name_server;
    std::string fallback;
    std::vector<std::string> servers;
    bool dhcp;
  };
  // NameServer is used first, split at commas and blanks, then DhcpNameServer, then the PowerShell
  // output. The ", ," row is the edge case: it holds no address, so the servers come from
  // PowerShell, yet a non-empty NameServer still makes is_dhcp false.
  const std::vector<Case> cases = {
      {"192.0.2.1,192.0.2.2", std::nullopt, "", {"192.0.2.1", "192.0.2.2"}, false},
      {"192.0.2.1 192.0.2.2", "10.0.0.1", "", {"192.0.2.1", "192.0.2.2"}, false},
      {"", "192.168.1.1", "", {"192.168.1.1"}, true},
      {", ,", std::nullopt, "10.1.1.1\r\n\r\n 10.1.1.2 \r\n", {"10.1.1.1", "10.1.1.2"}, false},
      {std::nullopt, std::nullopt, "10.1.1.1\n", {"10.1.1.1"}, true},
  };
  for (const auto& c : cases) {
    test::WindowsMachine m;
    // An absent optional leaves the registry value missing, which is a different case from storing
    // an empty string.
    if (c.name_server) (void)m.registry.set_value(Hive::LocalMachine, kTcpip, "NameServer", *c.name_server);
    if (c.dhcp_name_server)
      (void)m.registry.set_value(Hive::LocalMachine, kTcpip, "DhcpNameServer", *c.dhcp_name_server);
    m.dns_fallback = c.fallback;
    SystemDnsInfo info = read_system_dns_info(*m.tools);
    EXPECT_EQ(info.adapter_name, "Ethernet");
    EXPECT_EQ(info.current_dns, c.servers);
    EXPECT_EQ(info.is_dhcp, c.dhcp);
  }
  test::WindowsMachine m;
  m.adapter = {};
  m.dns_fallback = "192.0.2.9\r\n";
  EXPECT_EQ(to_json(read_system_dns_info(*m.tools)).text,
            "{\"adapter_name\":\"Ethernet\",\"current_dns\":[\"192.0.2.9\"],\"is_dhcp\":true}");
  // The first process started is already this query, so the registry was consulted without running
  // anything.
  EXPECT_EQ(m.runner.calls()[0].args[3],
            "(Get-DnsClientServerAddress -InterfaceAlias 'Ethernet' -AddressFamily IPv4).ServerAddresses");
}

// A Linux machine's tools answered from recordings.
struct LinuxMachine {
  FakeProcessRunner runner;
  MemoryRegistry registry;
  test::TempDir dir;
  std::string nm_uuid;         // empty: NetworkManager does not manage the device
  std::string nm_static;       // `nmcli connection show` output
  std::string resolvectl_dns;  // `resolvectl dns eth0` output
  int helper_exit = 0, prompt_exit = 0;
  // Direct and prompted runs share this list in call order. A direct run holds just the helper's
  // arguments, while a prompted one starts with the helper's path, because pkexec is then the
  // program.
  std::vector<std::vector<std::string>> helper_runs;
  std::unique_ptr<NetworkTools> tools;

  explicit LinuxMachine(bool root = false) {
    // The file only has to exist; its program never runs, since the fake runner answers for this
    // path.
    test::write_text(dir / "helper", "");
    test::write_text(dir / "resolv.conf", "# generated\nnameserver 127.0.0.53\noptions edns0\n");
    // The handler captures this, so the machine must not be copied or moved. It reads the fields
    // at call time, which lets a test change an answer between two calls.
    runner.set_handler([this](const ProcessRequest& r) -> Result<ProcessOutput> {
      auto out = [](std::string text, int code = 0) { return ProcessOutput{code, false, std::move(text), ""}; };
      // The device query is told apart by its fourth argument; other nmcli calls get the static
      // server list. An empty nm_uuid answers with exit code 10 and no text.
      if (r.program == "nmcli" && r.args.size() > 4 && r.args[3] == "device")
        return nm_uuid.empty() ? out("", 10) : out("GENERAL.CON-UUID:" + nm_uuid + "\n");
      if (r.program == "nmcli") return out(nm_static);
      // Empty text also means exit code 1, which sends the reader on to resolv.conf.
      if (r.program == "resolvectl") return out(resolvectl_dns, resolvectl_dns.empty() ? 1 : 0);
      // The helper's report: the DNS change, then the cache flush.
      if (r.program == (dir / "helper").string()) {
        helper_runs.push_back(r.args);
        if (helper_exit == 0) return out("op 0 done\nop 1 done\n");
        return ProcessOutput{helper_exit, false, "op 0 failed resolvectl exited with 1: Permission denied\n",
                             "resolvectl exited with 1: Permission denied\n"};
      }
      if (r.program == "pkexec") {
        helper_runs.push_back(r.args);
        return ProcessOutput{prompt_exit, false, prompt_exit ? "" : "op 0 done\nop 1 done\n",
                             prompt_exit ? "Error executing command as another user: Not authorized\n" : ""};
      }
      return fail("No such file or directory (os error 2)");
    });
    LinuxToolsEnv env{.runner = runner, .registry = registry, .net = system_net_info()};
    env.adapter = [] { return ActiveAdapter{"eth0", kGuid}; };
    env.profile = [] { return std::nullopt; };
    env.resolv_conf = dir / "resolv.conf";
    env.launch = HelperLaunch{dir / "helper", "pkexec"};
    // When elevated is set, a failed helper run is final and pkexec is not tried.
    env.elevated = root;
    tools = make_linux_network_tools(std::move(env));
  }
};

// Sources are switched on from weakest to strongest: resolv.conf, then resolvectl over it, then
// NetworkManager's static list over both. The registry note is added last and must not displace
// them.
TEST(LinuxDns, ReadsTheSystemsServersAndTrustsNoNoteOverThem) {
  LinuxMachine m;
  auto info = read_system_dns_info(*m.tools);
  EXPECT_EQ(info.current_dns, std::vector<std::string>{"127.0.0.53"});
  EXPECT_TRUE(info.is_dhcp);

  // The link-local address keeps its "%eth0" zone.
  m.resolvectl_dns = "Link 2 (eth0): 192.168.1.1 fe80::1%eth0\n";
  info = read_system_dns_info(*m.tools);
  EXPECT_EQ(info.current_dns, (std::vector<std::string>{"192.168.1.1", "fe80::1%eth0"}));
  EXPECT_TRUE(info.is_dhcp);

  m.nm_uuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  // The empty ipv6.dns line must add no blank entry to the list.
  m.nm_static = "ipv4.dns:9.9.9.9,149.112.112.112\nipv6.dns:\n";
  info = read_system_dns_info(*m.tools);
  EXPECT_EQ(info.current_dns, (std::vector<std::string>{"9.9.9.9", "149.112.112.112"}));
  EXPECT_FALSE(info.is_dhcp);

  // A note of servers set earlier never stands for what is in use.
  ASSERT_TRUE(m.registry.set_value(Hive::LocalMachine, kTcpip, "NameServer", std::string("1.1.1.1,8.8.8.8")));
  info = read_system_dns_info(*m.tools);
  EXPECT_EQ(info.current_dns, (std::vector<std::string>{"9.9.9.9", "149.112.112.112"}));
  EXPECT_FALSE(info.is_dhcp);
  m.nm_uuid.clear();
  info = read_system_dns_info(*m.tools);
  EXPECT_EQ(info.current_dns, (std::vector<std::string>{"192.168.1.1", "fe80::1%eth0"}));
  EXPECT_TRUE(info.is_dhcp);
  // resolved's servers are the static ones only while they are those noted.
  m.resolvectl_dns = "Link 2 (eth0): 1.1.1.1 8.8.8.8\n";
  info = read_system_dns_info(*m.tools);
  EXPECT_EQ(info.current_dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_FALSE(info.is_dhcp);
}

TEST(LinuxDns, TheHelperRunsPlainThenThroughThePromptAndTheChoiceIsKept) {
  LinuxMachine m;
  ASSERT_TRUE(apply_dns_servers(*m.tools, std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  ASSERT_EQ(m.helper_runs.size(), 1u);
  // The servers form one comma-joined argument, and flush-dns follows in the same run, so a single
  // start of the helper covers both steps.
  EXPECT_EQ(m.helper_runs[0], (std::vector<std::string>{"dns", "eth0", "1.1.1.1,1.0.0.1", "flush-dns"}));
  EXPECT_EQ(m.registry.get_string(Hive::LocalMachine, kTcpip, "NameServer"), "1.1.1.1,1.0.0.1");

  // The direct run now fails and the prompt succeeds, which adds two runs to the first one: index
  // 1 is the direct attempt and index 2 the one through pkexec.
  m.helper_exit = 1;
  ASSERT_TRUE(apply_dns_servers(*m.tools, std::nullopt));
  ASSERT_EQ(m.helper_runs.size(), 3u);
  EXPECT_EQ(m.helper_runs[2],
            (std::vector<std::string>{(m.dir / "helper").string(), "dns-reset", "eth0", "flush-dns"}));
  // A successful reset removes the note, so old servers cannot later be taken for a static choice.
  EXPECT_FALSE(m.registry.get_value(Hive::LocalMachine, kTcpip, "NameServer"));

  // Both attempts fail below, and the earlier note has to survive: it is changed only after the
  // system accepted the new servers.
  ASSERT_TRUE(m.registry.set_value(Hive::LocalMachine, kTcpip, "NameServer", std::string("9.9.9.9")));
  m.prompt_exit = 126;
  EXPECT_EQ(apply_dns_servers(*m.tools, std::vector<std::string>{"1.1.1.1"}).error(),
            "DNS configuration failed: Error executing command as another user: Not authorized\n");
  EXPECT_EQ(m.registry.get_string(Hive::LocalMachine, kTcpip, "NameServer"), "9.9.9.9");
}

// As root there is no prompt to ask: the helper's own failure is the answer.
TEST(LinuxDns, AsRootTheHelpersOwnErrorIsKept) {
  LinuxMachine m(true);
  m.helper_exit = 1;
  EXPECT_EQ(apply_dns_servers(*m.tools, std::vector<std::string>{"1.1.1.1"}).error(),
            "DNS configuration failed: resolvectl exited with 1: Permission denied\n");
  // A single run proves that pkexec was not tried after the failure.
  ASSERT_EQ(m.helper_runs.size(), 1u);
  EXPECT_EQ(m.helper_runs[0], (std::vector<std::string>{"dns", "eth0", "1.1.1.1", "flush-dns"}));
  EXPECT_FALSE(m.registry.get_value(Hive::LocalMachine, kTcpip, "NameServer"));

  m.helper_exit = 0;
  ASSERT_TRUE(apply_dns_servers(*m.tools, std::vector<std::string>{"1.1.1.1"}));
  // The count includes the failed run above, so this success took one direct run.
  EXPECT_EQ(m.helper_runs.size(), 2u);
  EXPECT_EQ(m.registry.get_string(Hive::LocalMachine, kTcpip, "NameServer"), "1.1.1.1");
}

}  // namespace
}  // namespace brolt
