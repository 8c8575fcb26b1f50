// Presets, restore point and revert over a recorded Windows machine: the
// exact script the elevated PowerShell receives and the sentences shown, the
// restore point's life, declined consent, and hostile restore points.
#include <gtest/gtest.h>

#include "common/files.h"
#include "desktop/core/network/optimizer_audit.h"
#include "desktop/core/network/optimizer_presets.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "tests/desktop/network/windows_machine.h"
#include "tests/support/config_edit_clock.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

// Every elevated script starts with this line. It makes PowerShell carry on quietly after a cmdlet
// error, so one failing step does not keep the later ones from running.
const std::string kHead = "$ErrorActionPreference = 'SilentlyContinue';\n";
// The key is created first because the value cannot be set under a key that does not exist. Auto,
// unified, gaming and streaming write 1, and so does a revert whose restore point says P2P was
// off; the data saver writes 0 instead.
const std::string kDoSet1 =
    "New-Item -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' -Force | Out-Null;\n"
    "Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' -Name "
    "'DODownloadMode' -Value 1 -Type DWord;\n";
// Going back to the default means removing the policy value, not writing another one. Repair does
// this, and so does a revert when the restore point says P2P was on.
const std::string kDoRemove =
    "Remove-ItemProperty -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' -Name "
    "'DODownloadMode' -ErrorAction SilentlyContinue;\n";
// Expected when the profile is not a wireless one; a wireless profile gets a netsh wlan line
// instead. The service restart follows the registry write, so the service comes up with the new
// value.
const std::string kDusmOff =
    "reg.exe add \"HKLM\\SOFTWARE\\Microsoft\\DusmSvc\\Profiles\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\*\" /v "
    "UserCost /t REG_DWORD /d 0 /f | Out-Null;\nRestart-Service -Name DusmSvc -Force;\n";

// One data folder, one recorded machine and one fake clock serve all calls of a test, so a series
// of applies and reverts sees what the earlier calls left behind.
class OptimizerPresets : public ::testing::Test {
 protected:
  // Built anew for each call, but from the same tools, registry and clock. A test can change the
  // machine between two calls and the next call sees it.
  OptimizerEnv env() { return OptimizerEnv{*m_.tools, m_.registry, clock_}; }
  Result<OptimizerApplyResult> apply(const std::string& preset, std::optional<bool> unlimited = std::nullopt) {
    return apply_optimizer_preset(env(), preset, unlimited);
  }
  // Throws if the file is missing or is not valid JSON, so tests about such a file compare its
  // text or its existence instead.
  json config() { return json::parse(test::read_text(config_path())); }
  void write_config(const std::string& text) { test::write_text(config_path(), text); }
  std::string snapshot_text() { return test::read_text(optimizer_snapshot_path()); }

  test::DataDirFixture data_;
  test::WindowsMachine m_;
  FakeClock clock_{1'750'000'000};
};

TEST_F(OptimizerPresets, EachPresetsScriptAndSentences) {
  struct Case {
    std::string preset;
    std::string alias;
    // The machine's answer to the 1472-byte ping. A fragmentation answer makes Auto add the
    // mtu=1492 line and its sentence; a plain reply leaves both out, as the unified case shows.
    std::string ping_1472;
    std::string script;
    // The sentences follow the order of the script's steps. The data saver's first sentence has no
    // script line, because the delayer is a setting in the config file.
    std::vector<std::string> actions;
  };
  // Inside PowerShell single quotes an apostrophe is written twice, so Bob's LAN stays one string.
  // The netsh line needs the same form, since PowerShell reads that line as well.
  const std::string q = "'Bob''s LAN'";
  const std::vector<Case> cases = {
      {"Auto",
       "Bob's LAN",
       test::kPingFragment,
       kHead +
           "netsh int tcp set supplemental template=internet congestionprovider=cubic;\n"
           "netsh int tcp set global autotuninglevel=normal;\n"
           "netsh int tcp set global rss=enabled;\n"
           "netsh int tcp set global ecncapability=enabled;\n"
           "Set-NetAdapterAdvancedProperty -Name " +
           q + " -DisplayName '*Energy-Efficient*', '*Green*' -DisplayValue 'Disabled' -NoRestart;\n" + kDoSet1 +
           "Set-DnsClientServerAddress -InterfaceAlias " + q +
           " -ServerAddresses @('1.1.1.1','8.8.8.8');\n"
           "netsh int ipv4 set subinterface " +
           q +
           " mtu=1492 store=persistent;\n"
           "ipconfig /flushdns;\n",
       {"Activated CUBIC TCP congestion control (loss-resistant high throughput)",
        "Set TCP Window Auto-Tuning to Normal (removes 64 KB throughput bottleneck)",
        "Enabled Receive-Side Scaling (RSS) across all CPU cores",
        "Enabled Explicit Congestion Notification (ECN) to prevent buffer drops",
        "Disabled Energy-Efficient Ethernet micro-sleep on adapter",
        "Disabled Windows Delivery Optimization P2P uploads (eliminates ping spikes)",
        "Configured Anycast DNS (Cloudflare 1.1.1.1 / Google 8.8.8.8)",
        "Aligned adapter MTU to 1492 for PPPoE (eliminates upstream fragmentation)",
        "Flushed Windows DNS resolver cache"}},
      {"unified",
       "Ethernet",
       test::kPingReply1472,
       kHead +
           "netsh int tcp set supplemental template=internet congestionprovider=cubic;\n"
           "netsh int tcp set global autotuninglevel=normal;\n"
           "netsh int tcp set global rss=enabled;\n"
           "netsh int tcp set global ecncapability=enabled;\n"
           "Set-NetAdapterAdvancedProperty -Name 'Ethernet' -DisplayName '*Energy-Efficient*', '*Green*' "
           "-DisplayValue 'Disabled' -NoRestart;\n" +
           kDoSet1 +
           "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('1.1.1.1','8.8.8.8');\n"
           "ipconfig /flushdns;\n",
       {"Activated CUBIC TCP congestion control (loss-resistant high throughput)",
        "Set TCP Window Auto-Tuning to Normal (removes 64 KB throughput bottleneck)",
        "Enabled Receive-Side Scaling (RSS) across all CPU cores",
        "Enabled Explicit Congestion Notification (ECN) to prevent buffer drops",
        "Disabled Energy-Efficient Ethernet micro-sleep on adapter",
        "Disabled Windows Delivery Optimization P2P uploads (eliminates ping spikes)",
        "Configured Anycast DNS (Cloudflare 1.1.1.1 / Google 8.8.8.8)", "Flushed Windows DNS resolver cache"}},
      {"gaming",
       "Ethernet",
       test::kPingReply1472,
       kHead + "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('1.1.1.1','1.0.0.1');\n" +
           kDoSet1 +
           "Set-NetAdapterAdvancedProperty -Name 'Ethernet' -DisplayName '*Energy-Efficient*', '*Green*' "
           "-DisplayValue 'Disabled' -NoRestart;\n"
           "netsh int tcp set global autotuninglevel=normal;\n"
           "ipconfig /flushdns;\n",
       {"Applied Ultra-Low Latency Anycast DNS (1.1.1.1, 1.0.0.1)",
        "Disabled Windows Update P2P Internet uploads (stops ping spikes)",
        "Disabled Energy-Efficient Ethernet micro-sleep on adapter", "Verified TCP Auto-Tuning is set to Normal",
        "Flushed Windows DNS resolver cache"}},
      {"streaming",
       "Ethernet",
       test::kPingReply1472,
       kHead + "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('1.1.1.1','8.8.8.8');\n" +
           kDoSet1 + "netsh int tcp set global autotuninglevel=normal;\nipconfig /flushdns;\n",
       {"Applied High-Throughput CDN DNS (1.1.1.1, 8.8.8.8)",
        "Freed upload channel from background seeding to eliminate bufferbloat",
        "Configured TCP Window Auto-Tuning for high-bandwidth streaming", "Flushed Windows DNS resolver cache"}},
      {" Data_Saver ",
       "Ethernet",
       test::kPingReply1472,
       kHead +
           "New-Item -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' -Force | Out-Null;\n"
           "Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization' -Name "
           "'DODownloadMode' -Value 0 -Type DWord;\n"
           "ipconfig /flushdns;\n",
       {"Smart Windows Update Delayer is on (holds updates mid-cycle, releases them when leftover quota would expire)",
        "Blocked Windows Update from seeding your data to other PCs", "Flushed Windows DNS resolver cache"}},
      {"REPAIR",
       "Ethernet",
       test::kPingReply1472,
       kHead +
           "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ResetServerAddresses;\n"
           "netsh winsock reset;\nnetsh int ip reset;\n"
           "netsh int tcp set global autotuninglevel=normal;\n" +
           kDoRemove + "ipconfig /flushdns;\n",
       {"Reset DNS servers to Automatic (DHCP)",
        "Reset Winsock catalog and TCP/IP stack (takes full effect after a restart)",
        "Restored TCP Auto-Tuning to Windows Normal", "Restored Windows Delivery Optimization to default",
        "Flushed Windows DNS resolver cache"}},
  };
  // Each case gets its own data folder and machine. With shared ones, only the first case would
  // take a restore point, and the script count would grow from case to case.
  for (const auto& c : cases) {
    test::DataDirFixture data;
    test::WindowsMachine m;
    m.adapter.friendly_name = c.alias;
    m.ping_1472 = c.ping_1472;
    auto r = apply_optimizer_preset(OptimizerEnv{*m.tools, m.registry, clock_}, c.preset, std::nullopt);
    ASSERT_TRUE(r) << c.preset << ": " << r.error();
    // All steps travel in a single script, so the user is asked for approval once and not once per
    // change.
    ASSERT_EQ(m.elevated_scripts.size(), 1u) << c.preset;
    EXPECT_EQ(m.elevated_scripts[0], c.script) << c.preset;
    EXPECT_EQ(r->applied_actions, c.actions) << c.preset;
    EXPECT_TRUE(r->snapshot_taken);
    // Names are accepted with surrounding blanks and in any case, then stored trimmed and in lower
    // case: " Data_Saver " becomes "data_saver". "unified" keeps its own name although its steps
    // are those of Auto.
    std::string normal = c.preset == " Data_Saver " ? "data_saver"
                         : c.preset == "Auto"       ? "auto"
                         : c.preset == "REPAIR"     ? "repair"
                                                    : c.preset;
    EXPECT_EQ(r->preset, normal);
    EXPECT_EQ(read_active_optimizer_preset(), normal);
  }
}

TEST_F(OptimizerPresets, ASeriesKeepsTheFirstRestorePointAndRevertPutsItBack) {
  m_.adapter.friendly_name = "Bob's LAN";
  // These readings differ from what the presets set, for example MTU 1480 and the level
  // restricted. If the restore point were taken after the change, the comparisons below would show
  // it.
  m_.subinterfaces = "  1480  1  0  0  Bob's LAN\r\n";
  m_.netsh_supplemental = "Congestion Control Provider : newreno\r\n";
  m_.netsh_global =
      "Receive Window Auto-Tuning Level : restricted\r\nECN Capability : disabled\r\n"
      "Receive-Side Scaling State : enabled\r\n";
  // The static servers sit under the adapter's own key as one comma-separated value. The restore
  // point has to split them into two entries and report is_dhcp as false.
  ASSERT_TRUE(m_.registry.set_value(Hive::LocalMachine,
                                    std::string(kTcpipInterfacesKey) + "\\" + *m_.adapter.adapter_guid, "NameServer",
                                    std::string("192.0.2.1,192.0.2.2")));
  clock_.set_unix(1'750'000'000);

  auto gaming = apply("gaming");
  ASSERT_TRUE(gaming) << gaming.error();
  EXPECT_TRUE(gaming->snapshot_taken);
  // The raw text is kept so that the later comparison covers every byte, the timestamp included.
  const std::string first = snapshot_text();
  auto snap = parse_optimizer_snapshot(first);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->applied_preset, "gaming");
  EXPECT_EQ(snap->adapter_name, "Bob's LAN");
  EXPECT_EQ(snap->dns_servers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_FALSE(snap->is_dhcp);
  EXPECT_EQ(snap->tcp_autotuning, "restricted");
  EXPECT_EQ(snap->congestion_provider, "newreno");
  EXPECT_EQ(snap->mtu, 1480u);
  EXPECT_EQ(snap->eee_enabled, true);
  // The stored time is in the local zone, so the expected text is computed; a fixed one would
  // match in one zone only.
  EXPECT_EQ(snap->timestamp, local_rfc3339(WallTime(std::chrono::seconds(1'750'000'000))));

  // A restore point written now would carry a later time, so equal text below proves that the file
  // was not written again.
  clock_.advance(std::chrono::hours(1));
  auto streaming = apply("streaming");
  ASSERT_TRUE(streaming);
  // The second apply must not take its own restore point. It would record the values gaming had
  // set, and the user's own DNS and auto-tuning level would be lost.
  EXPECT_FALSE(streaming->snapshot_taken);
  EXPECT_EQ(snapshot_text(), first);
  EXPECT_EQ(read_active_optimizer_preset(), "streaming");

  // Gaming and streaming changed DNS, the policy, auto-tuning and EEE: the
  // revert puts back those and leaves the rest as it finds it.
  EXPECT_EQ(config()["optimizer_changed_settings"], json({"delivery_optimization", "dns", "eee", "tcp_autotuning"}));
  // The restore point also holds MTU 1480 and the provider newreno. Neither preset touched them,
  // so neither may appear in the script; the list of changed settings in the config decides this.
  auto revert = revert_optimizer_preset(env());
  ASSERT_TRUE(revert) << revert.error();
  // This is the third elevated script, after gaming and streaming. The level goes back to
  // restricted from the restore point, while the policy value is removed because none was set
  // before.
  EXPECT_EQ(m_.elevated_scripts.back(),
            kHead +
                "Set-DnsClientServerAddress -InterfaceAlias 'Bob''s LAN' -ServerAddresses "
                "@('192.0.2.1','192.0.2.2');\n" +
                kDoRemove +
                "netsh int tcp set global autotuninglevel=restricted;\n"
                "Set-NetAdapterAdvancedProperty -Name 'Bob''s LAN' -DisplayName '*Energy-Efficient*' -DisplayValue "
                "'Enabled' -NoRestart;\n"
                "ipconfig /flushdns;\n");
  EXPECT_EQ(revert->restored_actions,
            (std::vector<std::string>{"Restored previous DNS: 192.0.2.1, 192.0.2.2",
                                      "Restored Windows Delivery Optimization to default",
                                      "Restored TCP Auto-Tuning to restricted",
                                      "Restored Energy-Efficient Ethernet setting", "Flushed DNS resolver cache"}));
  EXPECT_TRUE(revert->failed_actions.empty());
  // A revert that worked uses up the restore point and clears both config members. The next apply
  // can then take a new restore point, and another revert finds nothing to put back.
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  EXPECT_FALSE(config().contains("active_optimizer_preset"));
  EXPECT_FALSE(config().contains("optimizer_changed_settings"));
  EXPECT_EQ(revert_optimizer_preset(env()).error(), "No previous snapshot found to revert to.");
}

// A call that changed nothing leaves no restore point of its own behind: a
// revert would offer to put back what never moved.
TEST_F(OptimizerPresets, RefusalsChangeNothingAndLeaveNoRestorePoint) {
  // Unknown preset: refused before the restore point and any change.
  EXPECT_EQ(apply(" turbo").error(), "Unknown preset ' turbo'. Valid: Auto, Gaming, Streaming, Data Saver, Repair");
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  // No script means no approval prompt either. The message quotes the name exactly as given, with
  // its leading blank, although known names are accepted with blanks around them.
  EXPECT_TRUE(m_.elevated_scripts.empty());

  // Declined consent: the preset member keeps its value, the restore point
  // this call took is gone again.
  write_config("{\"active_optimizer_preset\": \"gaming\", \"quota_bytes\": 5}");
  // The recorded machine now ends the elevated run with this exit code, which has to come out as
  // the declined sentence and not as a general failure.
  m_.elevated_exit = 1223;
  EXPECT_EQ(apply("streaming").error(), "Administrator approval was declined, so no changes were made.");
  // The script did reach the prompt, so the refusal came after the restore point had been taken.
  // That is why the file has to be removed again.
  EXPECT_EQ(m_.elevated_scripts.size(), 1u);
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  EXPECT_FALSE(load_optimizer_snapshot());
  EXPECT_FALSE(config().contains("optimizer_changed_settings"));
  EXPECT_EQ(config()["active_optimizer_preset"], "gaming");
  EXPECT_EQ(revert_optimizer_preset(env()).error(), "No previous snapshot found to revert to.");

  // A restore point from an earlier apply that worked stays through a
  // declined one, and so does its revert.
  m_.elevated_exit = 0;
  // This apply works and takes the restore point that the two declined calls below must leave
  // alone.
  ASSERT_TRUE(apply("gaming"));
  const std::string kept = snapshot_text();
  m_.elevated_exit = 1223;
  // The declined call did not take this restore point, so it may not delete it. It removes only
  // one of its own.
  EXPECT_FALSE(apply("streaming"));
  EXPECT_EQ(snapshot_text(), kept);
  // The restore point may go only after the script has run. Deleting it before the answer to the
  // prompt would leave no way to try the revert again.
  EXPECT_EQ(revert_optimizer_preset(env()).error(), "Administrator approval was declined, so no changes were made.");
  EXPECT_EQ(snapshot_text(), kept);

  // No adapter: nothing written at all.
  test::DataDirFixture other;
  // The adapter now has neither name nor GUID. The new data folder above starts empty, so the two
  // existence checks are not confused by the files of the earlier steps.
  m_.adapter = {};
  EXPECT_EQ(apply("gaming").error(), "Could not identify your active network adapter, so no changes were made.");
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(OptimizerPresets, DataSaverSwitchesTheDelayerUnlessUnlimited) {
  write_config("{\"windows_update_delay_enabled\": false}");
  m_.elevated_exit = 1223;  // switched on while the script is built, so a refusal leaves it on
  EXPECT_FALSE(apply("data_saver"));
  EXPECT_EQ(config()["windows_update_delay_enabled"], true);

  write_config("{\"windows_update_delay_enabled\": false}");
  m_.elevated_exit = 0;
  // With the unlimited flag set, the delayer is left alone: its sentence is missing, so the
  // seeding sentence comes first, and the setting stays false.
  auto r = apply("data_saver", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied_actions.front(), "Blocked Windows Update from seeding your data to other PCs");
  EXPECT_EQ(config()["windows_update_delay_enabled"], false);

  // A settings file it cannot read is left as it is, and the answer says the
  // delayer could not be switched on.
  test::ConfigEditClock waits_on(clock_);
  // The text stops inside a member name, so it cannot be parsed. Writing the setting on top of it
  // would lose whatever the user had in the file.
  const std::string cut = "{\"windows_update_delay_enabled\": false, \"quo";
  write_config(cut);
  r = apply("data_saver");
  // A settings file that cannot be changed does not fail the whole apply. The script still runs,
  // and the one step that did not work is listed apart from the others.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->applied_actions, (std::vector<std::string>{"Blocked Windows Update from seeding your data to other PCs",
                                                          "Flushed Windows DNS resolver cache"}));
  // A failed step keeps the sentence it would have shown on success, paired with the reason. The
  // same sentence must then be absent from the applied ones.
  EXPECT_EQ(r->failed_actions,
            (std::vector<FailedAction>{
                {"Smart Windows Update Delayer is on (holds updates mid-cycle, releases them when leftover quota would "
                 "expire)",
                 "Settings were not saved: " + config_path().string() + " is not valid JSON; it was left as it is."}}));
  EXPECT_EQ(test::read_text(config_path()), cut);
}

TEST_F(OptimizerPresets, MeteredConnectionIsTurnedOffWhenAsked) {
  // The profile reads Fixed until the elevated script has run and Unrestricted afterwards, so the
  // check that follows the script sees the change take effect.
  m_.profile = test::profile_line("Office", "Fixed", false);
  m_.profile_after_elevated = test::profile_line("Office", "Unrestricted", false);
  write_config("{\"metered_connection_enabled\": true, \"metered_mode_original_state\": {\"profile_guid\": \"x\"}}");
  auto r = apply("streaming", true);
  ASSERT_TRUE(r) << r.error();
  const std::string& script = m_.elevated_scripts.back();
  // The metered lines come directly after the head, before the steps of the preset itself.
  // Comparing the prefix alone leaves the streaming steps to the table test.
  EXPECT_EQ(script.substr(0, kHead.size() + kDusmOff.size()), kHead + kDusmOff);
  EXPECT_EQ(r->applied_actions.back(), "Turned off metered connection (Windows now reports it as unrestricted)");
  // Once the connection is off, the flag and the saved original state both have to go, or the
  // config would still describe a metered connection that has ended.
  EXPECT_EQ(config()["metered_connection_enabled"], false);
  EXPECT_FALSE(config().contains("metered_mode_original_state"));

  // Windows keeps reporting it metered: twelve reads, six seconds, a sentence.
  m_.profile = test::profile_line("Home", "Fixed", true);
  // With no second profile set, the machine goes on answering Fixed after the script has run, and
  // the check has to give up by itself.
  m_.profile_after_elevated.reset();
  const auto before = clock_.mono();
  r = apply("gaming", true);
  ASSERT_TRUE(r);
  const std::string wlan_off = "netsh wlan set profileparameter name='Home' cost=Unrestricted;\n";
  EXPECT_EQ(m_.elevated_scripts.back().substr(kHead.size(), wlan_off.size()), wlan_off);
  EXPECT_EQ(r->applied_actions.back(), "Tried to turn off metered connection, but Windows still reports it as metered");
  // Twelve reads half a second apart make the six seconds. They pass on the fake clock, so the
  // test itself does not wait.
  EXPECT_EQ(clock_.mono() - before, std::chrono::seconds(6));

  // Repair looks at the user's own choice instead.
  for (auto [config_text, included] :
       std::vector<std::pair<std::string, bool>>{{"{}", false},
                                                 {"{\"metered_connection_enabled\": false}", false},
                                                 {"{\"metered_connection_enabled\": true}", true}}) {
    // The machine still reports a metered wireless profile in all three rounds, so only the config
    // flag can make the difference. A missing flag counts as false.
    write_config(config_text);
    ASSERT_TRUE(apply("repair"));
    EXPECT_EQ(m_.elevated_scripts.back().find("netsh wlan") != std::string::npos, included) << config_text;
  }
}

TEST_F(OptimizerPresets, RevertChecksEveryValueOfTheRestorePoint) {
  // Puts the fields of a case behind a fixed start. P2P is false in every text, so each revert
  // that runs also writes the policy value 1. The length of this start matters for the column
  // number in the last case.
  auto snapshot = [](const std::string& fields) {
    return "{\"timestamp\": \"2025-06-11T12:36:00+03:00\", \"applied_preset\": \"gaming\", \"metered_connection\": "
           "false, \"delivery_optimization_p2p\": false, " +
           fields + "}";
  };
  struct Case {
    std::string fields;
    std::optional<std::string> script_body;  // none: refused before any change
    // For a refused case this holds the expected error as its only entry.
    std::vector<std::string> actions;
  };
  // In the first case MTU 70000 and EEE false give neither a script line nor a sentence, and the
  // second server becomes 192.0.2.2. The second case names no adapter, so the active one,
  // Ethernet, is used. In the last case the column is where the wrong value ends: the text before
  // it takes 151 characters and the quoted address nine more, which makes 160.
  const std::vector<Case> cases = {
      // Quotes leave the script but not the sentence; unknown values fall back.
      {"\"adapter_name\": \"x'; Restart-Computer; '\", \"dns_servers\": [\"192.0.2.1\", \"192.0.2'.2\"], \"is_dhcp\": "
       "false, \"tcp_autotuning\": \"normal; Remove-Item C:\\\\\", \"congestion_provider\": \"cubic;ctcp\", "
       "\"rss_enabled\": null, \"ecn_enabled\": null, \"mtu\": 70000, \"eee_enabled\": false",
       "Set-DnsClientServerAddress -InterfaceAlias 'x''; Restart-Computer; ''' -ServerAddresses "
       "@('192.0.2.1','192.0.2.2');\n" +
           kDoSet1 +
           "netsh int tcp set global autotuninglevel=normal;\n"
           "netsh int tcp set supplemental template=internet congestionprovider=default;\n"
           "ipconfig /flushdns;\n",
       {"Restored previous DNS: 192.0.2.1, 192.0.2'.2", "Restored previous Delivery Optimization policy",
        "Restored TCP Auto-Tuning to normal", "Restored TCP Congestion Provider to default",
        "Flushed DNS resolver cache"}},
      {"\"dns_servers\": [], \"is_dhcp\": true, \"tcp_autotuning\": \"disabled\"",
       "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ResetServerAddresses;\n" + kDoSet1 +
           "netsh int tcp set global autotuninglevel=disabled;\nipconfig /flushdns;\n",
       {"Restored DNS to Automatic (DHCP)", "Restored previous Delivery Optimization policy",
        "Restored TCP Auto-Tuning to disabled", "Flushed DNS resolver cache"}},
      {"\"dns_servers\": [\"1.1.1.1'); Stop-Computer; ('\"], \"is_dhcp\": false, \"tcp_autotuning\": \"normal\"",
       std::nullopt,
       {"Failed to parse snapshot: dns_servers holds a value that is not an IP address"}},
      {"\"adapter_name\": \"Eth\\nernet\", \"dns_servers\": [], \"is_dhcp\": true, \"tcp_autotuning\": \"normal\"",
       std::nullopt,
       {"The adapter name holds a control character."}},
      {"\"dns_servers\": \"1.1.1.1\", \"is_dhcp\": true, \"tcp_autotuning\": \"normal\"",
       std::nullopt,
       {"Failed to parse snapshot: invalid type: string \"1.1.1.1\", expected a sequence at line 1 column 160"}},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because a revert that works removes the file.
    test::write_text(optimizer_snapshot_path(), snapshot(c.fields));
    // The machine is shared by all cases, so a refusal is shown by a count that does not grow, not
    // by an empty list.
    const size_t runs = m_.elevated_scripts.size();
    auto r = revert_optimizer_preset(env());
    if (!c.script_body) {
      ASSERT_FALSE(r) << c.fields;
      EXPECT_EQ(r.error(), c.actions.front());
      EXPECT_EQ(m_.elevated_scripts.size(), runs);
      // A refused restore point stays on disk; the refusal neither changes the system nor throws
      // the file away.
      EXPECT_TRUE(fs::exists(optimizer_snapshot_path()));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(m_.elevated_scripts.back(), kHead + *c.script_body);
    EXPECT_EQ(r->restored_actions, c.actions);
  }
}

TEST_F(OptimizerPresets, AnEmptyRestorePointIsNoneYetStillBlocksANewOne) {
  // Valid JSON, but without the required fields. Loading it gives nothing, and the audit reports
  // no restore point.
  test::write_text(optimizer_snapshot_path(), "{}");
  EXPECT_FALSE(load_optimizer_snapshot());
  auto audit = build_optimizer_audit(*m_.tools);
  EXPECT_FALSE(audit.has_restore_snapshot);
  EXPECT_EQ(audit.last_snapshot_time, std::nullopt);
  auto r = apply("gaming");
  ASSERT_TRUE(r);
  // Whether a new restore point is taken depends on a file being there, not on its being readable.
  // The existing file is never overwritten, even when it is of no use.
  EXPECT_FALSE(r->snapshot_taken);
  EXPECT_EQ(snapshot_text(), "{}");
  // Column 2 is the closing brace, the point where the object ends without the field.
  EXPECT_EQ(revert_optimizer_preset(env()).error(),
            "Failed to parse snapshot: missing field `timestamp` at line 1 column 2");

  // A link in its place is not followed.
  fs::remove(optimizer_snapshot_path());
  test::write_text(data_.dir() / "elsewhere.json", "{}");
  // The link leads to the same "{}" that gave a parse error above. An error about opening
  // therefore shows that the link itself was refused and its target not read.
  fs::create_symlink(data_.dir() / "elsewhere.json", optimizer_snapshot_path());
  EXPECT_EQ(revert_optimizer_preset(env()).error().rfind("Failed to open snapshot: ", 0), 0u);
}

}  // namespace
}  // namespace brolt

namespace brolt {
namespace {

// On Linux the restore point's values become the helper's arguments: what it
// would refuse is refused before the prompt, and nothing else gets through.
TEST(LinuxRevert, OnlyCheckedValuesReachTheHelper) {
  test::DataDirFixture data;
  // Records each program and its arguments without starting anything, so the test can read what
  // would have been run.
  FakeProcessRunner runner;
  MemoryRegistry registry;
  test::write_text(data.dir() / "helper", "");
  LinuxToolsEnv tools_env{.runner = runner, .registry = registry, .net = system_net_info()};
  tools_env.adapter = [] { return ActiveAdapter{"eth0", "{00000000-0000-0000-0000-0000000000AA}"}; };
  tools_env.profile = [] { return std::nullopt; };
  // The launch is fixed to this helper behind pkexec, so the expected arguments do not depend on
  // which user runs the test.
  tools_env.launch = HelperLaunch{data.dir() / "helper", "pkexec"};
  auto tools = make_linux_network_tools(std::move(tools_env));
  FakeClock clock;
  // The object is left open here; each text below adds its own fields and the closing brace.
  const std::string head =
      "{\"timestamp\": \"t\", \"applied_preset\": \"gaming\", \"metered_connection\": false, "
      "\"delivery_optimization_p2p\": true, \"dns_servers\": [], \"is_dhcp\": true, ";

  test::write_text(optimizer_snapshot_path(),
                   head + "\"adapter_name\": \"eth0 mtu 9000\", \"tcp_autotuning\": \"normal\"}");
  // The name holds blanks and further words that look like another setting. It must be refused as
  // a whole, not cut down to eth0.
  EXPECT_EQ(revert_optimizer_preset(OptimizerEnv{*tools, registry, clock}).error(),
            "not an interface name: 'eth0 mtu 9000'");
  EXPECT_TRUE(runner.calls().empty());

  // A level with extra words falls back to normal, not to the disabled it starts with, and a
  // provider holding a line break falls back to default. The MTU of 1500 is accepted as it is.
  test::write_text(optimizer_snapshot_path(),
                   head +
                       "\"adapter_name\": \"eth0\", \"tcp_autotuning\": \"disabled --keep-going\", "
                       "\"congestion_provider\": \"bbr\\nreno\", \"mtu\": 1500}");
  ASSERT_TRUE(revert_optimizer_preset(OptimizerEnv{*tools, registry, clock}));
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].program, "pkexec");
  // The single --keep-going stands before the steps and is the revert's own, not the one from the
  // restore point. Steps and their values follow in a fixed order, with the DNS flush last.
  EXPECT_EQ(runner.calls()[0].args, (std::vector<std::string>{(data.dir() / "helper").string(), "--keep-going",
                                                              "dns-reset", "eth0", "autotuning", "normal", "congestion",
                                                              "default", "mtu", "eth0", "1500", "flush-dns"}));
}

}  // namespace
}  // namespace brolt
