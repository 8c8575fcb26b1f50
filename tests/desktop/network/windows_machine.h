// A Windows machine as its tools answer: recorded netsh, ping and PowerShell
// outputs behind a fake process runner, an in-memory registry, and the
// scripts the elevated PowerShell received, decoded back to text.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/network/network_tools.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/memory_registry.h"
#include "tests/support/windows_text.h"

namespace brolt::test {

// The recordings keep the CRLF line ends and padded columns of console output, so the parsers are
// tested against both.
inline const char* const kNetshGlobal =
    "Querying active state...\r\n\r\n"
    "TCP Global Parameters\r\n"
    "----------------------------------------------\r\n"
    "Receive-Side Scaling State          : enabled\r\n"
    "Receive Window Auto-Tuning Level    : normal\r\n"
    "Add-On Congestion Control Provider  : default\r\n"
    "ECN Capability                      : disabled\r\n"
    "RFC 1323 Timestamps                 : disabled\r\n"
    "Initial RTO                         : 1000\r\n";

inline const char* const kNetshSupplemental =
    "The TCP global default template is internet\r\n\r\n"
    "TCP Supplemental Parameters\r\n"
    "----------------------------------------------\r\n"
    "Minimum RTO (msec)                  : 300\r\n"
    "Congestion Control Provider         : cubic\r\n"
    "Enable Congestion Window Restart    : disabled\r\n";

// "Ethernet 2" comes before "Ethernet" with a different MTU, so matching the name by prefix would
// return 1400 instead of 1500. The loopback MTU is the largest unsigned 32-bit value and does not
// fit a signed 32-bit integer.
inline const char* const kSubinterfaces =
    "\r\n   MTU  MediaSenseState   Bytes In  Bytes Out  Interface\r\n"
    "------  ---------------  ---------  ---------  -------------\r\n"
    "4294967295                1          0      45678  Loopback Pseudo-Interface 1\r\n"
    "  1400                1   12345678    1234567  Ethernet 2\r\n"
    "  1500                1  987654321   87654321  Ethernet\r\n";

inline const char* const kPingFragment =
    "\r\nPinging 1.1.1.1 with 1472 bytes of data:\r\nPacket needs to be fragmented but DF set.\r\n\r\n"
    "Ping statistics for 1.1.1.1:\r\n    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),\r\n";
// 1472 bytes of payload plus 8 of ICMP and 20 of IPv4 header make a full 1500-byte packet.
inline const char* const kPingReply1472 =
    "\r\nPinging 1.1.1.1 with 1472 bytes of data:\r\nReply from 1.1.1.1: bytes=1472 time=11ms TTL=57\r\n";
// By the same sum, 1464 + 28 gives a 1492-byte packet.
inline const char* const kPingReply1464 =
    "\r\nPinging 1.1.1.1 with 1464 bytes of data:\r\nReply from 1.1.1.1: bytes=1464 time=12ms TTL=57\r\n";
inline const char* const kPingTimeout = "\r\nPinging 1.1.1.1 with 1472 bytes of data:\r\nRequest timed out.\r\n";

// "Name;;;Cost;;;AdapterId;;;IsWlan" as the connection-profile script prints it.
inline std::string profile_line(const std::string& name, const std::string& cost, bool wlan,
                                const std::string& id = "4d36e972-e325-11ce-bfc1-08002be10318") {
  return name + ";;;" + cost + ";;;" + id + ";;;" + (wlan ? "True" : "False") + "\r\n";
}

// The script inside an -EncodedCommand argument, or inside a wrapper text
// that carries one.
inline std::string decoded_script(const std::string& text) {
  // Starts as the whole text, so a bare encoded argument without a marker is decoded too.
  std::string b64 = text;
  // The first form is a quoted argument list, the second a single command-line string; the first
  // marker found wins.
  for (const char* marker : {"'-EncodedCommand','", "-EncodedCommand "}) {
    if (auto at = text.find(marker); at != std::string::npos) {
      b64 = text.substr(at + std::string(marker).size());
      // Cuts at the closing quote; if there is none, find returns npos and the rest of the text is
      // kept.
      b64 = b64.substr(0, b64.find('\''));
      break;
    }
  }
  // Text that does not decode becomes a readable marker, so a failed comparison shows what went
  // wrong.
  return powershell_decoded(b64).value_or("<not an encoded script>");
}

struct WindowsMachine {
  FakeProcessRunner runner;
  MemoryRegistry registry;
  // Same id as the default in profile_line, but in upper case and with braces, so matching the two
  // has to ignore both differences.
  ActiveAdapter adapter{"Ethernet", "{4D36E972-E325-11CE-BFC1-08002BE10318}"};
  AdapterLink link{1000.0, "ethernet"};
  std::string netsh_global = kNetshGlobal;
  std::string netsh_supplemental = kNetshSupplemental;
  std::string subinterfaces = kSubinterfaces;
  std::string ping_1472 = kPingReply1472;
  std::string ping_1464 = kPingReply1464;
  std::string eee_value = "Enabled\r\n";
  std::string dns_fallback;                  // Get-DnsClientServerAddress output
  std::string profile;                       // the profile script's output; empty: none
  std::deque<std::string> profile_sequence;  // answers one per read before `profile`
  int elevated_exit = 0;
  std::string elevated_err;
  std::optional<std::string> profile_after_elevated;  // the cost the change leaves
  int plain_exit = 0;                                 // the plain -Command run of the DNS switch
  std::vector<std::string> elevated_scripts;
  std::vector<std::string> plain_scripts;
  std::unique_ptr<NetworkTools> tools;

  WindowsMachine() {
    // The handler captures this, so a machine must stay where it was built.
    runner.set_handler([this](const ProcessRequest& r) -> Result<ProcessOutput> { return answer(r); });
    // The lambdas return the current adapter and link at each call, so a test can clear m.adapter
    // after construction and the tools see it.
    tools = make_windows_network_tools(
        WindowsToolsEnv{runner, registry, [this] { return adapter; }, [this] { return link; }, false});
  }

  // Counts the runs of a program that have arg as one complete argument, at whatever position.
  int count_runs(const std::string& program, const std::string& arg) {
    int n = 0;
    for (const auto& c : runner.calls())
      if (c.program == program && std::find(c.args.begin(), c.args.end(), arg) != c.args.end()) n++;
    return n;
  }

 private:
  static ProcessOutput out(std::string text, int code = 0, std::string err = {}) {
    return ProcessOutput{code, false, std::move(text), std::move(err)};
  }

  Result<ProcessOutput> answer(const ProcessRequest& r) {
    const auto& a = r.args;
    // The argument list must match exactly; a changed command falls through to the failure at the
    // end.
    if (r.program == "netsh" && a == std::vector<std::string>{"int", "tcp", "show", "global"}) return out(netsh_global);
    if (r.program == "netsh" && a == std::vector<std::string>{"int", "tcp", "show", "supplemental"})
      return out(netsh_supplemental);
    if (r.program == "netsh" && a == std::vector<std::string>{"int", "ipv4", "show", "subinterfaces"})
      return out(subinterfaces);
    // The payload size is the seventh argument; anything but 1472 gets the ping_1464 answer.
    if (r.program == "ping" && a.size() == 8) return out(a[6] == "1472" ? ping_1472 : ping_1464);
    if (r.program == "powershell" && a.size() == 4 && a[2] == "-Command") {
      const std::string& s = a[3];
      // An elevated run is recorded as the decoded inner script, so tests compare plain script
      // text and not the wrapper.
      if (s.starts_with("try { $p = Start-Process") || s.starts_with("$p = Start-Process")) {
        elevated_scripts.push_back(decoded_script(s));
        // The new profile takes effect only when the elevated run succeeds; after a failure, later
        // reads still show the old cost.
        if (elevated_exit == 0 && profile_after_elevated) profile = *profile_after_elevated;
        return out("", elevated_exit, elevated_err);
      }
      if (s.find("Get-NetAdapterAdvancedProperty") != std::string::npos) return out(eee_value);
      // The DNS change script says "Set-", not "Get-", so it does not match here and is recorded
      // below as a plain script.
      if (s.find("Get-DnsClientServerAddress") != std::string::npos) return out(dns_fallback);
      if (s.find("GetInternetConnectionProfile") != std::string::npos) {
        if (!profile_sequence.empty()) {
          // Copied out first, because pop_front destroys the element that front() refers to.
          std::string p = profile_sequence.front();
          profile_sequence.pop_front();
          return out(p);
        }
        return out(profile);
      }
      plain_scripts.push_back(s);
      return out("", plain_exit);
    }
    // Unexpected commands fail as if the program did not exist, so they cannot pass for an empty
    // success.
    return fail("No such file or directory (os error 2)");
  }
};

}  // namespace brolt::test
