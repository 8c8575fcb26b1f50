/*
 * Carries typed network changes between the forms they take: PowerShell statements, a flat list of
 * helper words, and calls to the Linux changer. The writers of statements and words check nothing
 * themselves, so validate_ops belongs before them; the word parser runs validate_op on each change
 * it rebuilds. Execution hands each outcome to a callback with its position in the list. Outcomes
 * travel as one text line each, and the reader matches them to changes by that position, so both
 * sides must count the same list.
 */
#include "desktop/core/network/network_ops.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"
#include "desktop/core/runners/command_runners.h"
#include "platform/metered_profile.h"

namespace brolt {
namespace {

using namespace netop;

// The single quotes are part of the constant, so it can follow -Path directly.
constexpr const char* kDeliveryOptimizationPolicy =
    "'HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization'";

// Joins one lambda per change type into a single visitor. std::visit needs a match for every
// alternative, so a new type in NetOp does not compile until each visit below handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The helper words use on and off, which the parser's flag reader expects; netsh takes enabled and
// disabled. The two pairs are not interchangeable.
const char* on_off(bool b) { return b ? "on" : "off"; }
const char* enabled_text(bool b) { return b ? "enabled" : "disabled"; }

// A name shown to PowerShell as a literal: any text but control characters.
Status check_name(std::string_view what, std::string_view name) {
  if (name.empty()) return fail(fmt::format("The {} is empty.", what));
  if (!valid_utf8(name)) return fail(fmt::format("The {} is not valid text.", what));
  // Read as unsigned because bytes of non-ASCII UTF-8 text are 0x80 and up: 0xC3 as a signed char
  // is -61, which would count as a control character.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return fail(fmt::format("The {} holds a control character.", what));
  return {};
}

// Adds the outer quotes around text that powershell_quote has prepared, so callers must not add
// their own.
std::string ps_literal(std::string_view name) { return "'" + powershell_quote(name) + "'"; }

// Names a change in log and error lines by its helper words, such as "mtu eth0 1400". A change
// without helper words would give an empty text, hence the fixed word.
std::string describe(const NetOp& op) {
  auto args = helper_arguments(std::span<const NetOp>(&op, 1));
  return args.empty() ? "registry" : join_strings(args, " ");
}

}  // namespace

// Exact, lower-case matches only. The accepted name is later pasted into a netsh command without
// quotes, so an addition here must be a single plain word.
bool is_congestion_provider_name(std::string_view n) {
  return n == "bbr" || n == "cubic" || n == "dctcp" || n == "newreno" || n == "default";
}

bool is_autotuning_level(std::string_view l) {
  return l == "disabled" || l == "highlyrestricted" || l == "restricted" || l == "normal" || l == "experimental";
}

bool is_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only inet_pton's verdict is
  // used, not the bytes.
  unsigned char buf[16];
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  std::string zone;
  // inet_pton takes no zone, so the part after '%' is cut off and checked as an interface name.
  // From here on only IPv6 can match, so an IPv4 address with a zone is refused.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (!is_interface_name(zone)) return false;
  }
  return ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Status validate_op(const NetOp& op) {
  return std::visit(Overloaded{
                        [](const CongestionProvider& o) -> Status {
                          if (!is_congestion_provider_name(o.name))
                            return fail("Unknown congestion provider: " + o.name);
                          return {};
                        },
                        [](const Autotuning& o) -> Status {
                          if (!is_autotuning_level(o.level)) return fail("Unknown auto-tuning level: " + o.level);
                          return {};
                        },
                        [](const ReceiveSideScaling& o) { return check_name("adapter name", o.adapter); },
                        [](const Ecn&) -> Status { return {}; },
                        [](const EnergyEfficientEthernet& o) { return check_name("adapter name", o.adapter); },
                        [](const DeliveryOptimization&) -> Status { return {}; },
                        [](const DnsServers& o) -> Status {
                          if (auto st = check_name("adapter name", o.adapter); !st) return st;
                          // An empty server list passes on purpose: it stands for going back to
                          // the automatic servers.
                          for (const auto& s : o.servers)
                            if (!is_ip_literal(s)) return fail("Not an IP address: " + s);
                          return {};
                        },
                        [](const AdapterMtu& o) -> Status {
                          if (auto st = check_name("adapter name", o.adapter); !st) return st;
                          // Both bounds are themselves allowed.
                          if (o.mtu < kMinMtu || o.mtu > kMaxMtu)
                            return fail(fmt::format("MTU {} is outside {}..{}", o.mtu, kMinMtu, kMaxMtu));
                          return {};
                        },
                        [](const FlushDns&) -> Status { return {}; },
                        [](const ResetWinsock&) -> Status { return {}; },
                        [](const ResetIpStack&) -> Status { return {}; },
                        [](const ConnectionCost& o) -> Status {
                          // A Wi-Fi change needs its profile name and may come without an id, but
                          // an id that is present must be well formed. For other connections the
                          // id is required and the name is not looked at.
                          if (o.wlan) {
                            if (auto st = check_name("profile name", o.profile_name); !st) return st;
                            if (!o.adapter_id.empty() && !is_braced_guid(o.adapter_id))
                              return fail("Not a connection id: " + o.adapter_id);
                            return {};
                          }
                          if (!is_braced_guid(o.adapter_id)) return fail("Not a connection id: " + o.adapter_id);
                          return {};
                        },
                    },
                    op);
}

// Stops at the first bad change, so the error names just that one. An empty list is valid.
Status validate_ops(std::span<const NetOp> ops) {
  for (const auto& op : ops)
    if (auto st = validate_op(op); !st) return st;
  return {};
}

// Statements come without a terminator, which powershell_script adds. Where a change gives two,
// the second relies on the first and the order must stay.
std::vector<std::string> powershell_statements(const NetOp& op) {
  return std::visit(
      Overloaded{
          [](const CongestionProvider& o) -> std::vector<std::string> {
            return {"netsh int tcp set supplemental template=internet congestionprovider=" + o.name};
          },
          [](const Autotuning& o) -> std::vector<std::string> {
            return {"netsh int tcp set global autotuninglevel=" + o.level};
          },
          [](const ReceiveSideScaling& o) -> std::vector<std::string> {
            // This netsh setting is global, so the adapter name has no place in the statement; it
            // is carried in the helper words only.
            return {std::string("netsh int tcp set global rss=") + enabled_text(o.enabled)};
          },
          [](const Ecn& o) -> std::vector<std::string> {
            return {std::string("netsh int tcp set global ecncapability=") + enabled_text(o.enabled)};
          },
          [](const EnergyEfficientEthernet& o) -> std::vector<std::string> {
            // Turning it on touches the energy-efficient properties only, while turning it off
            // also disables the green ones. Going off and on again therefore leaves the green
            // properties disabled.
            if (o.enabled)
              return {"Set-NetAdapterAdvancedProperty -Name " + ps_literal(o.adapter) +
                      " -DisplayName '*Energy-Efficient*' -DisplayValue 'Enabled' -NoRestart"};
            return {"Set-NetAdapterAdvancedProperty -Name " + ps_literal(o.adapter) +
                    " -DisplayName '*Energy-Efficient*', '*Green*' -DisplayValue 'Disabled' -NoRestart"};
          },
          [](const DeliveryOptimization& o) -> std::vector<std::string> {
            // No mode means no policy, so the value is removed; the error is silenced because a
            // value that is already absent is the wanted state.
            if (!o.download_mode)
              return {std::string("Remove-ItemProperty -Path ") + kDeliveryOptimizationPolicy +
                      " -Name 'DODownloadMode' -ErrorAction SilentlyContinue"};
            // The key has to exist before a value can be set in it.
            return {std::string("New-Item -Path ") + kDeliveryOptimizationPolicy + " -Force | Out-Null",
                    fmt::format("Set-ItemProperty -Path {} -Name 'DODownloadMode' -Value {} -Type DWord",
                                kDeliveryOptimizationPolicy, *o.download_mode)};
          },
          [](const DnsServers& o) -> std::vector<std::string> {
            // An empty array is not a way to clear the servers; the reset switch is a separate
            // parameter.
            if (o.servers.empty())
              return {"Set-DnsClientServerAddress -InterfaceAlias " + ps_literal(o.adapter) + " -ResetServerAddresses"};
            std::vector<std::string> items;
            items.reserve(o.servers.size());
            for (const auto& s : o.servers) items.push_back(ps_literal(s));
            // Each server is quoted on its own and the commas stay outside the quotes: A and B
            // become @('A','B').
            return {"Set-DnsClientServerAddress -InterfaceAlias " + ps_literal(o.adapter) + " -ServerAddresses @(" +
                    join_strings(items, ",") + ")"};
          },
          [](const AdapterMtu& o) -> std::vector<std::string> {
            // The persistent store keeps the MTU across a restart; only the IPv4 interface is
            // changed.
            return {fmt::format("netsh int ipv4 set subinterface {} mtu={} store=persistent", ps_literal(o.adapter),
                                o.mtu)};
          },
          [](const FlushDns&) -> std::vector<std::string> { return {"ipconfig /flushdns"}; },
          [](const ResetWinsock&) -> std::vector<std::string> { return {"netsh winsock reset"}; },
          [](const ResetIpStack&) -> std::vector<std::string> { return {"netsh int ip reset"}; },
          [](const ConnectionCost& o) -> std::vector<std::string> {
            // Windows treats a Fixed cost as metered and Unrestricted as unmetered.
            if (o.wlan)
              return {"netsh wlan set profileparameter name=" + ps_literal(o.profile_name) +
                      (o.metered ? " cost=Fixed" : " cost=Unrestricted")};
            // The id sits inside a double-quoted PowerShell string, where '$' and quotes have
            // meaning; the braced GUID check in validate_op keeps such characters out. The service
            // is restarted after the write so that it starts with the new value.
            return {fmt::format("reg.exe add \"HKLM\\SOFTWARE\\Microsoft\\DusmSvc\\Profiles\\{}\\*\" /v UserCost "
                                "/t REG_DWORD /d {} /f | Out-Null",
                                o.adapter_id, o.metered ? 2 : 0),
                    "Restart-Service -Name DusmSvc -Force"};
          },
      },
      op);
}

std::string powershell_script(std::span<const NetOp> ops, bool keep_going) {
  // The preference silences cmdlet errors and lets the script run on. It does not govern the exit
  // codes of programs such as netsh.
  std::string script = keep_going ? "$ErrorActionPreference = 'SilentlyContinue';\n" : "";
  for (const auto& op : ops)
    for (const auto& st : powershell_statements(op)) script += st + ";\n";
  return script;
}

// This is the one type that helper_arguments writes no words for, so it has to be carried out by
// another route.
bool is_registry_op(const NetOp& op) { return std::holds_alternative<DeliveryOptimization>(op); }

// The words have no separators between changes: the keyword alone tells how many values follow, so
// each case must agree with parse_helper_arguments. A registry change is left out, which shifts
// positions: for a list of DeliveryOptimization and FlushDns the parser returns one change, and
// its index 0 is index 1 here.
std::vector<std::string> helper_arguments(std::span<const NetOp> ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::visit(Overloaded{
                   [&](const CongestionProvider& o) {
                     out.insert(out.end(), {"congestion", o.name});
                   },
                   [&](const Autotuning& o) {
                     out.insert(out.end(), {"autotuning", o.level});
                   },
                   [&](const ReceiveSideScaling& o) {
                     out.insert(out.end(), {"rss", o.adapter, on_off(o.enabled)});
                   },
                   [&](const Ecn& o) {
                     out.insert(out.end(), {"ecn", on_off(o.enabled)});
                   },
                   [&](const EnergyEfficientEthernet& o) {
                     out.insert(out.end(), {"eee", o.adapter, on_off(o.enabled)});
                   },
                   [&](const DeliveryOptimization&) {},
                   [&](const DnsServers& o) {
                     // The reset has a keyword of its own because the parser refuses "dns" with an
                     // empty list.
                     if (o.servers.empty())
                       out.insert(out.end(), {"dns-reset", o.adapter});
                     else
                       out.insert(out.end(), {"dns", o.adapter, join_strings(o.servers, ",")});
                   },
                   [&](const AdapterMtu& o) {
                     out.insert(out.end(), {"mtu", o.adapter, std::to_string(o.mtu)});
                   },
                   [&](const FlushDns&) { out.push_back("flush-dns"); },
                   [&](const ResetWinsock&) { out.push_back("winsock-reset"); },
                   [&](const ResetIpStack&) { out.push_back("ip-reset"); },
                   [&](const ConnectionCost& o) {
                     // Only the id identifies the connection in this form. The profile name and
                     // the Wi-Fi flag are lost, so the parser accepts the words only if the id is
                     // a braced GUID, for Wi-Fi too.
                     out.insert(out.end(), {"metered", o.adapter_id, on_off(o.metered)});
                   },
               },
               op);
  }
  return out;
}

// All or nothing: the first bad word fails the whole list, and no changes parsed before it are
// returned.
Result<std::vector<NetOp>> parse_helper_arguments(std::span<const std::string> args) {
  std::vector<NetOp> ops;
  // The one cursor that the three readers below share. Each call consumes a word, so they must be
  // called in the order in which helper_arguments writes the values.
  size_t i = 0;
  auto next = [&](const std::string& op) -> Result<std::string> {
    if (i >= args.size()) return fail("missing value after " + op);
    return args[i++];
  };
  auto flag = [&](const std::string& op) -> Result<bool> {
    auto v = next(op);
    if (!v) return fail(v.error());
    if (*v == "on") return true;
    if (*v == "off") return false;
    return fail(op + " takes on or off, not '" + *v + "'");
  };
  // Names that arrive as words must pass is_interface_name here, in addition to the looser text
  // check in validate_op.
  auto adapter = [&](const std::string& op) -> Result<std::string> {
    auto v = next(op);
    if (!v) return fail(v.error());
    if (!is_interface_name(*v)) return fail("not an interface name: '" + *v + "'");
    return *v;
  };
  while (i < args.size()) {
    // The word after a keyword is consumed as its value, so in "rss ecn on" the word ecn is an
    // adapter name and not a change. The reference stays valid because args is not modified.
    const std::string& op = args[i++];
    // Starts as a failure, so a keyword that no branch takes reaches the common check below with
    // its message ready.
    Result<NetOp> parsed = fail("unknown operation '" + op + "'");
    if (op == "congestion") {
      if (auto v = next(op))
        parsed = CongestionProvider{*v};
      else
        parsed = fail(v.error());
    } else if (op == "autotuning") {
      if (auto v = next(op))
        parsed = Autotuning{*v};
      else
        parsed = fail(v.error());
    } else if (op == "rss" || op == "eee") {
      auto a = adapter(op);
      if (!a) return fail(a.error());
      auto f = flag(op);
      if (!f) return fail(f.error());
      if (op == "rss")
        parsed = ReceiveSideScaling{*a, *f};
      else
        parsed = EnergyEfficientEthernet{*a, *f};
    } else if (op == "ecn") {
      auto f = flag(op);
      if (!f) return fail(f.error());
      parsed = Ecn{*f};
    } else if (op == "dns" || op == "dns-reset") {
      auto a = adapter(op);
      if (!a) return fail(a.error());
      DnsServers d{*a, {}};
      if (op == "dns") {
        auto list = next(op);
        if (!list) return fail(list.error());
        d.servers = split_string(*list, ',');
        // An empty list would mean a reset in DnsServers, so it is refused here and a reset has to
        // be asked for by its own keyword.
        if (list->empty()) return fail("dns needs at least one server");
      }
      parsed = d;
    } else if (op == "mtu") {
      auto a = adapter(op);
      if (!a) return fail(a.error());
      auto v = next(op);
      if (!v) return fail(v.error());
      // At most five digits keeps std::stoul from overflowing and the value within 32 bits. The
      // digit test also refuses signs, since stoul would take "-1" and wrap it to a huge number.
      // The MTU range is left to validate_op.
      if (v->empty() || v->size() > 5 ||
          !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("mtu takes a number, not '" + *v + "'");
      parsed = AdapterMtu{*a, static_cast<uint32_t>(std::stoul(*v))};
    } else if (op == "flush-dns") {
      parsed = FlushDns{};
    } else if (op == "winsock-reset") {
      parsed = ResetWinsock{};
    } else if (op == "ip-reset") {
      parsed = ResetIpStack{};
    } else if (op == "metered") {
      auto id = next(op);
      if (!id) return fail(id.error());
      auto f = flag(op);
      if (!f) return fail(f.error());
      // With the Wi-Fi flag false, validate_op below insists on a well-formed id, so an empty word
      // does not get through.
      parsed = ConnectionCost{false, "", *id, *f};
    }
    if (!parsed) return fail(parsed.error());
    // The branches check little more than the shape of the words; names, levels, addresses and
    // ranges are judged here, before a change joins the list.
    if (auto st = validate_op(*parsed); !st) return fail(st.error());
    ops.push_back(std::move(*parsed));
  }
  return ops;
}

// Applies the changes in order. Without keep_going the first failure ends the run with its reason,
// and the changes made before it are not undone here.
Status execute_linux_ops(std::span<const NetOp> ops, const OpExecution& exec) {
  auto changer = make_linux_network_changer(exec.runner, exec.paths, exec.log);
  size_t failed = 0;
  for (size_t i = 0; i < ops.size(); i++) {
    OpOutcome outcome = changer->apply(ops[i]);
    // Reported before the failure is acted on, so the change that stops the run still has its
    // outcome sent. The ones after it get none.
    if (exec.report) exec.report(i, outcome);
    if (outcome.state != OpState::Failed) continue;
    failed++;
    std::string line = describe(ops[i]) + ": " + outcome.reason;
    if (!exec.keep_going) return fail(line);
    if (exec.log) exec.log(line);
  }
  // With keep_going, partial success is success: 2 failures out of 3 pass, 3 out of 3 do not. A
  // skipped change is not a failure, so one skip among failures also passes, and so does an empty
  // list.
  if (failed > 0 && failed == ops.size()) return fail(fmt::format("none of the {} changes could be made", failed));
  return {};
}

// Writes the line that parse_op_outcomes reads. Index 2 failing with "no", a line break and "link"
// gives "op 2 failed no link"; a done change carries no reason.
std::string op_outcome_line(std::size_t index, const OpOutcome& outcome) {
  const char* state = outcome.state == OpState::Done      ? "done"
                      : outcome.state == OpState::Skipped ? "skipped"
                                                          : "failed";
  if (outcome.state == OpState::Done) return fmt::format("op {} {}", index, state);
  // One line per op: a tool's multi-line message is folded.
  std::string reason = outcome.reason;
  // A line break left in the reason would cut it short for the reader, and the rest could pass for
  // another outcome line.
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return fmt::format("op {} {} {}", index, state, reason);
}

// Returns exactly `count` outcomes in list order, whatever the report holds: lines of other shapes
// and indexes outside the list are passed over.
std::vector<OpOutcome> parse_op_outcomes(std::string_view report, std::size_t count) {
  // An empty slot marks a change with no line yet, which differs from one reported as done.
  std::vector<std::optional<OpOutcome>> seen(count);
  for (const auto& raw : split_string(report, '\n')) {
    std::string_view line = raw;
    // Accepts reports with CRLF line ends; the '\r' would otherwise stick to the state word or the
    // reason.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("op ")) continue;
    line.remove_prefix(3);
    // Six digits at most keeps std::stoul within range. A seventh digit then stands where the
    // space must be, so "op 1234567 done" is skipped, as is a line that ends after its number.
    size_t digits = 0;
    while (digits < line.size() && digits < 6 && line[digits] >= '0' && line[digits] <= '9') digits++;
    if (digits == 0 || digits >= line.size() || line[digits] != ' ') continue;
    size_t index = std::stoul(std::string(line.substr(0, digits)));
    if (index >= count) continue;
    std::string_view rest = line.substr(digits + 1);
    // The word ends at the first space and the rest is the reason: "failed no link" splits into
    // "failed" and "no link". Without a space the whole rest is the word and the reason is empty.
    std::string_view word = rest.substr(0, rest.find(' '));
    std::string reason = word.size() < rest.size() ? std::string(rest.substr(word.size() + 1)) : std::string();
    // A later line for the same index replaces the earlier one; an unknown state word changes
    // nothing.
    if (word == "done")
      seen[index] = OpOutcome{};
    else if (word == "skipped")
      seen[index] = OpOutcome{OpState::Skipped, reason};
    else if (word == "failed")
      seen[index] = OpOutcome{OpState::Failed, reason};
  }
  std::vector<OpOutcome> out;
  out.reserve(count);
  // Silence counts as failure, so a helper that stopped halfway does not make its remaining
  // changes look done.
  for (auto& s : seen) out.push_back(s ? *s : OpOutcome{OpState::Failed, "the helper did not report this change"});
  return out;
}

}  // namespace brolt
