/*
 * Works out how the desktop writes the time of day, as a Windows-style pattern such as HH:mm. A
 * locale name from the system files or the environment gives a POSIX format, tokenize and
 * render_literal translate it, and short_time_pattern takes the seconds off. resolve_time_format
 * tries the system's format, then the user's, then the registry, and falls back to HH:mm. The
 * 12-hour flag is read from the chosen pattern itself.
 */
#include "desktop/core/shell_support/time_format.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <sstream>
#include <vector>

#include "common/files.h"
#include "common/json_writer.h"
#include "common/paths.h"

namespace brolt {

namespace {

// When field is true, text is a pattern field such as HH; otherwise it is literal text that is not
// yet quoted.
struct Token {
  bool field;
  std::string text;
};

// Extends the last token when that is a literal, so neighbouring characters reach render_literal
// as one run.
void push_literal(std::vector<Token>& out, char c) {
  if (out.empty() || out.back().field) out.push_back({false, ""});
  out.back().text += c;
}

// Splits a strftime format into fields and literals. "%H:%M" gives HH, ":" and mm, and "%R" gives
// the same three tokens.
std::vector<Token> tokenize(const std::string& posix) {
  std::vector<Token> out;
  for (size_t i = 0; i < posix.size(); ++i) {
    // A percent sign at the very end has no conversion letter after it and is kept as a literal.
    if (posix[i] != '%' || i + 1 >= posix.size()) {
      push_literal(out, posix[i]);
      continue;
    }
    char c = posix[++i];
    // "%OH" is read as "%H". The length check keeps a trailing E or O from reading past the end;
    // it then falls to the default case and is dropped.
    if ((c == 'E' || c == 'O') && i + 1 < posix.size()) c = posix[++i];  // locale alternatives
    auto field = [&](const char* f) { out.push_back({true, f}); };
    switch (c) {
      case 'H': field("HH"); break;
      case 'k': field("H"); break;
      case 'I': field("hh"); break;
      case 'l': field("h"); break;
      case 'M': field("mm"); break;
      case 'S': field("ss"); break;
      case 'p':
      case 'P': field("tt"); break;
      case 'R':
        field("HH");
        push_literal(out, ':');
        field("mm");
        break;
      case 'T':
        field("HH");
        push_literal(out, ':');
        field("mm");
        push_literal(out, ':');
        field("ss");
        break;
      case 'r':
        field("hh");
        push_literal(out, ':');
        field("mm");
        push_literal(out, ':');
        field("ss");
        push_literal(out, ' ');
        field("tt");
        break;
      case '%': push_literal(out, '%'); break;
      case 'n':
      case 't': push_literal(out, ' '); break;
      default: break;  // zones and other fields have no place in a clock pattern
    }
  }
  return out;
}

// A quote mark counts as a letter here and is doubled inside the quotes, so o'clock becomes
// 'o''clock'.
std::string render_literal(const std::string& text) {
  // Letters would read as fields: quote runs of them.
  std::string out;
  bool quoted = false;
  for (char c : text) {
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) || c == '\'';
    // A change between letters and other characters either opens or closes the quotes, which is
    // why one branch serves both.
    if (letter != quoted) {
      out += '\'';
      quoted = letter;
    }
    out += c == '\'' ? std::string("''") : std::string(1, c);
  }
  if (quoted) out += '\'';
  return out;
}

}  // namespace

// "%I:%M:%S %p" becomes "hh:mm:ss tt".
std::string posix_to_windows_time_pattern(const std::string& posix) {
  std::string out;
  for (const auto& t : tokenize(posix)) out += t.field ? t.text : render_literal(t.text);
  return out;
}

// "HH:mm:ss" gives "HH:mm", and "hh:mm:ss tt" gives "hh:mm tt", because the space after the
// seconds is kept.
std::string short_time_pattern(const std::string& pattern) {
  // Remove "ss" (outside quotes) and the separator run just before it.
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A doubled quote toggles twice and leaves the state as it was, so it needs no case of its
    // own.
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == 's') {
      while (i + 1 < pattern.size() && pattern[i + 1] == 's') ++i;
      while (!out.empty() && (out.back() == ':' || out.back() == '.' || out.back() == ',')) out.pop_back();
      continue;
    }
    out += c;
  }
  return out;
}

// Uppercase H is not in the set, so "HH:mm" gives false and "hh:mm tt" gives true.
bool uses_12_hour_clock(const std::string& pattern) { return pattern.find_first_of("htT") != std::string::npos; }

std::optional<std::string> locale_from_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::optional<std::string> lang, lc_time, lc_all;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // The size test keeps a value that is a single quote mark from being taken for a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty setting is skipped, so "LC_ALL=" does not hide LC_TIME or LANG.
    if (value.empty()) continue;
    if (key == "LANG") lang = value;
    if (key == "LC_TIME") lc_time = value;
    if (key == "LC_ALL") lc_all = value;
  }
  // The same precedence as in locale_from_environment.
  return lc_all ? lc_all : lc_time ? lc_time : lang;
}

std::optional<std::string> locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    if (auto v = env_text(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

std::optional<std::string> posix_time_format(const std::string& locale_name) {
  locale_t loc = newlocale(LC_TIME_MASK, locale_name.c_str(), static_cast<locale_t>(0));
  // newlocale fails when the system has no data for the name; the caller then moves on to its next
  // source.
  if (loc == static_cast<locale_t>(0)) return std::nullopt;
  // Copied into a string before freelocale, because the returned text belongs to the locale
  // object.
  std::string fmt = nl_langinfo_l(T_FMT, loc);
  freelocale(loc);
  if (fmt.empty()) return std::nullopt;
  return fmt;
}

TimeFormatInfo resolve_time_format(const TimeFormatSources& sources, Registry& registry) {
  std::optional<std::string> pattern;
  auto non_empty = [](std::string p) -> std::optional<std::string> {
    if (p.empty()) return std::nullopt;
    return p;
  };
  if (sources.system_posix) {
    const std::string full = posix_to_windows_time_pattern(*sources.system_posix);
    pattern = non_empty(short_time_pattern(full));
    // A format of seconds alone shortens to nothing, so the full pattern is used instead.
    if (!pattern) pattern = non_empty(full);
  }
  // The user's locale counts only when the system's gave no pattern.
  if (!pattern && sources.user_posix) {
    pattern = non_empty(short_time_pattern(posix_to_windows_time_pattern(*sources.user_posix)));
  }
  if (!pattern) {
    const std::string key = "Control Panel\\International";
    pattern = registry.get_string(Hive::CurrentUser, key, "sShortTime");
    if (!pattern) pattern = registry.get_string(Hive::CurrentUser, key, "sTimeFormat");
  }
  TimeFormatInfo info;
  info.format_string = pattern.value_or("HH:mm");
  info.uses_12_hour = uses_12_hour_clock(info.format_string);
  return info;
}

TimeFormatInfo system_time_format(Registry& registry) {
  TimeFormatSources sources;
  // The first file that names a locale ends the search, even when that locale cannot be loaded;
  // system_posix is then empty and the user's format is next.
  for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
    if (auto name = locale_from_file(file)) {
      sources.system_posix = posix_time_format(*name);
      break;
    }
  }
  if (auto name = locale_from_environment()) sources.user_posix = posix_time_format(*name);
  return resolve_time_format(sources, registry);
}

std::string time_format_json(const TimeFormatInfo& info) {
  JsonWriter w;
  w.begin_object().field("uses_12_hour", info.uses_12_hour).field("format_string", info.format_string).end_object();
  return w.text();
}

}  // namespace brolt
