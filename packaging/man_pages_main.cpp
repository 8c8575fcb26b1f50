// Writes the manual pages brolt-service(8) and brolt(1) into a folder. Their
// settings sections come from the same table as the README's, and the verbs
// from the service's own command line, so neither can drift from the programs.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings_table.h"
#include "service/command_line.h"

namespace {

using brolt::Verb;

// Text for roff: backslashes escaped, hyphens as minus signs (they are all
// options, names and paths here), and no line starting with a control dot.
std::string roff(std::string_view text) {
  std::string out;
  // Works character by character on the input, so the backslashes it adds are not escaped again:
  // "--help" becomes "\-\-help". Pass a text through once only; a second pass would turn "\-" into
  // "\e\-", which prints a visible backslash.
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // roff takes a leading dot or apostrophe for a request and would swallow the line. "\&" prints
  // nothing but moves the character off the first column, so ".local" becomes "\&.local". Just the
  // start of the text is checked, not lines further down in it.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Gives plain text, which verbs_section escapes afterwards, so font markup such as "\fB" would
// show up literally on the page. There is no default label, which lets a compiler that checks enum
// switches point out a Verb added without a description.
std::string_view verb_text(Verb verb) {
  switch (verb) {
    case Verb::Daemon:
      return "Runs the service loop in the console, with the same timers as the system service, until "
             "interrupted (Ctrl+C writes what is pending first).";
    case Verb::Install:
      return "Writes the service's systemd unit for this program into /etc/systemd/system, enables and starts "
             "it. The verb is for a program installed by other means: while the package's unit is installed it "
             "refuses (the package runs the service itself). Purging the package removes the unit it wrote.";
    case Verb::Uninstall:
      return "Stops and removes the unit the install verb wrote, and undoes what Brolt changed on this machine: "
             "its firewall block rules, traffic-priority policies, the hosts file's managed block and the "
             "metered setting.";
    case Verb::Ping: return "Measures latency once and records the result in the usage database.";
    case Verb::Decision: return "Runs the decision engine once against the usage database.";
    case Verb::Speedtest: return "Runs one automated speed test and records the result.";
    case Verb::SyncPolicy: return "Reads the stored policies once and applies them (the metered setting among them).";
    case Verb::OutageCheck: return "Runs one outage detection cycle and prints its evaluation.";
    // The 14 days are typed into this sentence, not taken from the pruning code, so a change of
    // the retention period has to be made here as well.
    case Verb::PruneRetention: return "Deletes usage records older than 14 days, keeping the current billing cycle.";
    case Verb::TestRetraction:
      return "A diagnostic: submits an outage report, connects and disconnects the VPN client, and shows "
             "whether the report is retracted.";
    case Verb::ForceIdleCheck:
      return "Evaluates the idle speed-test trigger once, and runs the speed test when it fires.";
  }
  // Reached for a Verb value that has no case above; its entry then shows the forms followed by an
  // empty description.
  return {};
}

// Every verb once, in the order the command line lists them, with all its forms.
std::string verbs_section() {
  // The map joins the forms of one verb but sorts by enum value, so a separate vector remembers
  // the order in which verbs first appear.
  std::map<Verb, std::string> forms;
  std::vector<Verb> order;
  for (const auto& [form, verb] : brolt::verb_forms()) {
    // Has to come before forms[verb] below, which creates the entry; after that, contains would be
    // true and the verb would never reach the order list.
    if (!forms.contains(verb)) order.push_back(verb);
    std::string& f = forms[verb];
    // Forms of one verb are joined by commas, each in bold: "run" and "--run" would give
    // "\fBrun\fR, \fB\-\-run\fR". Only the form itself goes through roff, since the font codes
    // around it must stay markup.
    f += (f.empty() ? "" : ", ") + std::string("\\fB") + roff(form) + "\\fR";
  }
  std::string out;
  // After .TP the next line is the tag and the one after it the indented body. The forms are
  // already escaped, so just the description is passed to roff here.
  for (Verb verb : order) { out += ".TP\n" + forms[verb] + "\n" + roff(verb_text(verb)) + "\n"; }
  return out;
}

// Called for both pages, so they list the same settings in the table's own order.
std::string settings_section() {
  std::string out;
  for (const auto& s : brolt::settings_table()) {
    out += ".TP\n.B " + roff(s.name) + "\n";
    out += roff(s.changes) + "\n";
    // A setting with an empty default gets no "Default:" line.
    if (!s.default_value.empty()) {
      // A list of addresses may break after each comma.
      std::string value;
      // Escaping comes first and the break points second; the other way round, roff would escape
      // the backslash of "\:" and print it. "a,b" becomes "a,\:b", where a line may break without
      // a hyphen being added.
      for (char c : roff(s.default_value)) value += c == ',' ? std::string(",\\:") : std::string(1, c);
      out += ".br\nDefault: \\fB" + value + "\\fR\n";
    }
  }
  return out;
}

// The name goes in unescaped, so callers write its hyphens as "\-" themselves. The empty third
// field of .TH is the date, which keeps the build day out of the page. BROLT_VERSION is joined by
// literal concatenation and therefore must be defined as a quoted string.
std::string header(std::string_view name, int section, std::string_view title) {
  return ".\\\" Generated at build time from the programs' settings table and command line.\n.TH " + std::string(name) +
         " " + std::to_string(section) + " \"\" \"brolt " BROLT_VERSION "\" \"" + std::string(title) + "\"\n";
}

std::string service_page() {
  // The fixed text here is already roff source, with hyphens and fonts marked by hand, while the
  // two inserted sections escape their own input. A request such as .TP counts only at the start
  // of a line, so the piece before it must end in a newline. Paths and exit statuses are literals
  // too and need changing together with the service. The 8 must agree with the file name in main
  // and with the reference in desktop_page.
  return header("BROLT\\-SERVICE", 8, "System Administration") +
         ".SH NAME\n"
         "brolt\\-service \\- count network usage per program and keep Brolt's timed monitors\n"
         ".SH SYNOPSIS\n"
         ".B brolt\\-service\n"
         "[\\fIVERB\\fR]\n"
         ".br\n"
         ".B brolt\\-service\n"
         "\\fB\\-h\\fR | \\fB\\-\\-help\\fR\n"
         ".SH DESCRIPTION\n"
         "\\fBbrolt\\-service\\fR is the background half of Brolt, a network monitor for broadband with a monthly "
         "data quota. As the system service \\fBBroltNetworkService.service\\fR it records how many bytes each "
         "program sends and receives in a SQLite database, tracks use against the quota and its billing cycle, "
         "measures speed and latency when the connection is idle, and notices outages.\n"
         ".PP\n"
         "Without a verb it runs as the system service and must be started by systemd; started otherwise, it "
         "says so and exits with status 1. Per\\-program counting needs root and the kernel's eBPF cgroup "
         "programs; without them the service polls TCP sockets instead.\n"
         ".SH VERBS\n"
         "A verb is the first argument, matched exactly; further arguments are ignored. A first argument of "
         "\\fB\\-h\\fR or \\fB\\-\\-help\\fR prints the usage line on standard output; any other that is "
         "no verb is refused with it on standard error.\n" +
         verbs_section() +
         ".SH ENVIRONMENT\n"
         "An unset or empty variable takes its default.\n" +
         settings_section() +
         ".SH FILES\n"
         ".TP\n.I /var/lib/brolt\n"
         "The data folder, shared with the members of the \\fBusers\\fR group: \\fIusage.db\\fR (usage records), "
         "\\fIconfig.json\\fR (quota and billing cycle), \\fIservice.log\\fR, \\fIdevice_id\\fR and "
         "\\fIregistry.json\\fR (stored policies).\n"
         ".TP\n.I /var/cache/brolt\\-service\n"
         "Where a downloaded update is verified and installed from; root only.\n"
         ".TP\n.I /run/brolt\\-service\n"
         "The service's locks; root only.\n"
         ".TP\n.I /var/lib/brolt\\-service\n"
         "Usage a stop could not write to the database, merged at the next start; root only.\n"
         ".TP\n.I /lib/systemd/system/BroltNetworkService.service\n"
         "The service's unit.\n"
         ".TP\n.I /etc/systemd/system/BroltNetworkService.service\n"
         "The unit the \\fBinstall\\fR verb writes for a program installed by other means.\n"
         ".SH EXIT STATUS\n"
         ".TP\n.B 0\n"
         "The verb ran, the service loop ended on a stop request, or the usage was printed. A verb that measures "
         "or checks reports its outcome in its output and the service log, not in its status.\n"
         ".TP\n.B 1\n"
         "The service loop could not start: its usage database did not open (the service log says why), or "
         "the program was started without a verb by something other than systemd.\n"
         ".TP\n.B 2\n"
         "The first argument is no verb.\n"
         ".TP\n.B 101\n"
         "A verb could not do its work: the usage database did not open, or the unit could not be registered "
         "(among other reasons, because the package's unit is installed).\n"
         ".SH SEE ALSO\n"
         ".BR brolt (1),\n"
         ".BR systemctl (1)\n";
}

std::string desktop_page() {
  // Follows the same rules as service_page. In the .BR lines the arguments alternate between bold
  // and roman, and the quotes around ", " keep comma and space together as one roman argument, so
  // the two option names stay bold with a plain separator.
  return header("BROLT", 1, "User Commands") +
         ".SH NAME\n"
         "brolt \\- Brolt's desktop program: data quota, usage per program, speed tests and network tools\n"
         ".SH SYNOPSIS\n"
         ".B brolt\n"
         "[\\fB\\-\\-autostart\\fR | \\fB\\-\\-minimized\\fR] [\\fIbrolt://LINK\\fR...]\n"
         ".SH DESCRIPTION\n"
         "\\fBbrolt\\fR shows a compact widget at the bottom\\-right corner of the screen and a dashboard, and stays "
         "in the tray (\\(lqQuit Brolt\\(rq ends it). It reads the usage that \\fBbrolt\\-service\\fR(8) records, "
         "and offers a speed test, latency measurements, the network optimizer and a multi\\-connection "
         "downloader. A second start hands its arguments to the running program.\n"
         ".PP\n"
         "Network changes (the optimizer, DNS servers, the metered setting) are made by "
         "\\fI/usr/lib/brolt/brolt\\-netops\\-helper\\fR, started through \\fBpkexec\\fR(1) after the "
         "administrator's approval.\n"
         ".PP\n"
         "Its first start adds an autostart entry and makes it the handler of \\fBbrolt://\\fR links for the "
         "user.\n"
         ".SH OPTIONS\n"
         ".TP\n.BR \\-\\-autostart \", \" \\-\\-minimized\n"
         "Start in the tray, without showing a window.\n"
         ".TP\n.BR \\-h \", \" \\-\\-help\n"
         "Print the usage and exit.\n"
         ".TP\n.I brolt://LINK\n"
         "Open the link in the program (a second start hands it to the running one).\n"
         ".SH ENVIRONMENT\n"
         "An unset or empty variable takes its default.\n" +
         settings_section() +
         ".SH FILES\n"
         ".TP\n.I ~/.local/share/brolt\n"
         "The user's own folder (\\fI$XDG_DATA_HOME/brolt\\fR): the page store with the sign\\-in session, the "
         "downloader's database and the hand\\-off port file. Removing the package leaves it.\n"
         ".TP\n.I ~/.config/autostart/brolt.desktop\n"
         "The autostart entry.\n"
         ".TP\n.I ~/.local/share/applications/brolt\\-handler.desktop\n"
         "The \\fBbrolt://\\fR link handler, made the default in \\fI~/.config/mimeapps.list\\fR.\n"
         ".TP\n.I /var/lib/brolt\n"
         "The data folder shared with the service.\n"
         ".SH EXIT STATUS\n"
         ".TP\n.B 0\n"
         "The program ended from the tray, handed its arguments to the running program, or printed its usage.\n"
         ".TP\n.B 1\n"
         "No graphical session could be reached (\\fBDISPLAY\\fR or \\fBWAYLAND_DISPLAY\\fR), or its setup "
         "failed.\n"
         ".TP\n.B 101\n"
         "Its built\\-in configuration could not be made.\n"
         ".SH SEE ALSO\n"
         ".BR brolt\\-service (8),\n"
         ".BR pkexec (1)\n";
}

}  // namespace

// Exits with 2 for a wrong number of arguments and 1 when a page cannot be written, so a build
// step can tell the two apart.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: brolt_man_pages <output folder>\n";
    return 2;
  }
  // The folder must already exist: opening a stream creates the file but not the folders above it.
  const std::filesystem::path dir = argv[1];
  // Both pages are built in full before the first file is opened. The suffixes .8 and .1 repeat
  // the section numbers given to header.
  for (const auto& [name, text] :
       {std::pair{"brolt-service.8", service_page()}, std::pair{"brolt.1", desktop_page()}}) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out write errors, such as a full disk, that would otherwise surface in
    // the destructor, where nothing reports them. A failed open is caught as well, because the
    // stream stays in its failed state. The loop stops at the first failure, so brolt-service.8
    // may already be written when brolt.1 fails.
    if (!out.flush()) {
      std::cerr << "cannot write " << (dir / name) << "\n";
      return 1;
    }
  }
  return 0;
}
