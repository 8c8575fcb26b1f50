// Windows quoting: golden texts, and every hostile argument read back by
// Windows' own splitting rules as the one argument it was.
#include <gtest/gtest.h>

#include "platform/windows_command_line.h"
#include "tests/support/windows_text.h"

namespace brolt {
namespace {

// Shared by the command line and the PowerShell tests, so an entry added here is tried against
// both kinds of quoting.
const std::vector<std::string> kHostile = {
    "tr-general",
    "",
    "x y",
    "a\"b",
    "$HOME",
    "`whoami`",
    "x /ru SYSTEM",
    "--profile",
    "a\\b",
    "a\\\"b",
    "ends\\",
    "ends space\\",
    "\\\\server\\share\\",
    "'; Remove-Item -Recurse ~; '",
    "tab\there",
    "\"\"",
    "مصر",
    "x\"; Start-Process calc; \"",
};

// A backslash is doubled only where a quote follows it. The text a\"b gets three before its quote,
// two for the backslash and one for the quote; the one ending "ends space\" is doubled because the
// closing quote comes next; a\b stays bare.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"tr-general", "tr-general"},
      {"", "\"\""},
      {"x y", "\"x y\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"ends space\\", "\"ends space\\\\\""},
      {"$HOME", "$HOME"},
      {"`whoami`", "`whoami`"},
  };
  for (const auto& [arg, quoted] : golden) EXPECT_EQ(windows_quote_arg(arg), quoted) << arg;
  // With true as the second argument the quotes come even where nothing needs them, as C:\x.exe
  // shows.
  EXPECT_EQ(windows_quote_arg("C:\\Program Files\\Brolt\\brolt-shield.exe", true),
            "\"C:\\Program Files\\Brolt\\brolt-shield.exe\"");
  EXPECT_EQ(windows_quote_arg("C:\\x.exe", true), "\"C:\\x.exe\"");
}

TEST(WindowsCommandLine, EveryArgumentReadsBackUnchanged) {
  std::vector<std::string> args{"--daemon", "--profile"};
  for (const auto& h : kHostile) {
    // The list also grows into one long line, read back after the loop: an argument that swallows
    // or splits its neighbour shows only there.
    args.push_back(h);
    EXPECT_EQ(test::windows_split_arguments(windows_command_line({"--profile", h})),
              (std::vector<std::string>{"--profile", h}))
        << h;
  }
  EXPECT_EQ(test::windows_split_arguments(windows_command_line(args)), args);
}

TEST(PowerShellText, LiteralsAndEncodedScripts) {
  for (const auto& h : kHostile) {
    // powershell_quote gives the inside of the literal only; the caller adds the single quotes
    // around it.
    std::string literal = "'" + powershell_quote(h) + "'";
    EXPECT_EQ(test::powershell_literal_at(literal, 0), h) << h;
  }
  // The script is turned into UTF-16, low byte first, and then Base64, the form PowerShell's
  // -EncodedCommand reads.
  EXPECT_EQ(
      powershell_encoded(
          "Start-Process schtasks.exe -ArgumentList '/delete /tn BroltDpiShield /f' -Verb RunAs -WindowStyle Hidden"),
      "UwB0AGEAcgB0AC0AUAByAG8AYwBlAHMAcwAgAHMAYwBoAHQAYQBzAGsAcwAuAGUAeABlACAALQBBAHIAZwB1AG0AZQBuAHQATABpAHMAdAAg"
      "ACcALwBkAGUAbABlAHQAZQAgAC8AdABuACAAQgByAG8AbAB0AEQAcABpAFMAaABpAGUAbABkACAALwBmACcAIAAtAFYAZQByAGIAIABSAHUA"
      "bgBBAHMAIAAtAFcAaQBuAGQAbwB3AFMAdAB5AGwAZQAgAEgAaQBkAGQAZQBuAA==");
  // Outside the basic plane: a surrogate pair.
  EXPECT_EQ(powershell_encoded("\xC3\xA9\xF0\x9F\x98\x80"), "6QA92ADe");
}

}  // namespace
}  // namespace brolt
