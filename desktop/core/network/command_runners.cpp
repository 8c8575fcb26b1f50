/*
 * Runs commands through a ProcessRunner, first with the current rights and, if that does not
 * succeed, once more with elevation. PowerShell commands are elevated by a wrapper script that
 * carries them in encoded form, other programs through pkexec. Since a failed first attempt is
 * followed by a second one, a command may run twice.
 */
#include "desktop/core/network/command_runners.h"

#include <fmt/format.h>

#include "common/base64.h"

namespace brolt {
namespace {

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::string utf16le(std::string_view utf8) {
  // The decoder below reads continuation bytes without checking bounds, so it depends on this step
  // delivering well-formed UTF-8.
  std::string valid = lossy_utf8(utf8);
  std::string out;
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  for (size_t i = 0; i < valid.size();) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and
      // 0xDE00, written as bytes 3D D8 00 DE.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string declined(const ProcessOutput& out) {
  std::string err = lossy_utf8(out.err);
  if (err.empty()) err = fmt::format("exit code {}", out.exit_code);
  return "Operation failed or was cancelled by user: " + err;
}

}  // namespace

Result<ProcessOutput> run_hidden(ProcessRunner& runner, std::string program, std::vector<std::string> args) {
  return runner.run(
      ProcessRequest{std::move(program), std::move(args), std::nullopt, std::chrono::milliseconds(0), {}});
}

// Doubles single quotes, so "it's" becomes "it''s". The caller has to supply the surrounding
// quotes.
std::string powershell_quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string powershell_encoded(std::string_view script) { return base64_encode(utf16le(script)); }

// Base64 contains no quotes or spaces, so the command fits inside the single-quoted argument list
// whatever it holds. -Wait and -PassThru make the elevated process's exit code available, and the
// wrapper exits with it so the caller can test it.
std::string elevated_powershell_wrapper(std::string_view command) {
  return "$p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
         "'-NoProfile -NonInteractive -EncodedCommand " +
         powershell_encoded(command) + "'; exit $p.ExitCode";
}

Status run_elevated_powershell(ProcessRunner& runner, std::string_view command) {
  auto plain = run_hidden(runner, "powershell", {"-NoProfile", "-NonInteractive", "-Command", std::string(command)});
  if (plain && plain->exit_code == 0) return {};
  auto elevated = run_hidden(runner, "powershell",
                             {"-NoProfile", "-NonInteractive", "-Command", elevated_powershell_wrapper(command)});
  if (!elevated) return fail("Failed to request UAC elevation: " + elevated.error());
  if (elevated->exit_code != 0) return fail(declined(*elevated));
  return {};
}

Status run_elevated(ProcessRunner& runner, const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("Failed to request UAC elevation: nothing to run");
  auto plain = run_hidden(runner, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (plain && plain->exit_code == 0) return {};
  // pkexec takes the program as its first argument, so argv is passed whole here, unlike the plain
  // run that splits off argv[0].
  auto elevated = run_hidden(runner, "pkexec", argv);
  if (!elevated) return fail("Failed to request UAC elevation: " + elevated.error());
  if (elevated->exit_code != 0) return fail(declined(*elevated));
  return {};
}

}  // namespace brolt
