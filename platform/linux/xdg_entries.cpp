// Autostart and link-handler entries as freedesktop desktop entries.
#include <unistd.h>

#include <sstream>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "platform/autostart.h"

namespace brolt {

namespace fs = std::filesystem;

// Evaluated on each call, so callers follow the current environment. With neither variable set the
// result is /.config.
fs::path xdg_config_home() {
  if (auto v = xdg_base_dir("XDG_CONFIG_HOME")) return *v;
  auto home = env_text("HOME");
  return fs::path(home ? *home : "/") / ".config";
}

fs::path xdg_data_home() {
  if (auto v = xdg_base_dir("XDG_DATA_HOME")) return *v;
  auto home = env_text("HOME");
  return fs::path(home ? *home : "/") / ".local" / "share";
}

Result<fs::path> own_executable_path() {
  std::error_code ec;
  // The kernel keeps this link to the running program, so the result does not depend on argv[0],
  // PATH or the working folder.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

std::string desktop_entry_string(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Readers drop blanks right after the '=', so only a leading one needs the escape: " a b"
      // becomes "\sa b".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += value[i];
    }
  }
  return out;
}

// Two layers, applied in the reverse of the order in which a reader undoes them. For a$b% the Exec
// quoting gives "a\$b%", and the second pass doubles the backslash and the percent sign:
// "a\\$b%%". A single backslash in the path therefore ends up as four.
std::string desktop_entry_exec_arg(const std::string& arg) {
  // Exec quoting first: inside double quotes, " ` $ \ take a backslash.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the string-value escapes of the file format, and '%' for field codes.
  std::string out;
  for (char c : desktop_entry_string(quoted)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

namespace {

Status write_entry(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // On a fresh account these folders may not exist yet; ones already there are no error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  return write_file_atomic(path, text, 0644);
}

// True when the file is a desktop entry with an Exec key in its main group.
bool has_exec_entry(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return false;
  std::istringstream in(*text);
  bool in_main = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      // Only the exact main header counts, so an Exec key in another group, such as a desktop
      // action, is not taken for the entry's own.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    // "Exec=" has 5 characters, so an empty value does not count.
    if (in_main && line.starts_with("Exec=") && line.size() > 5) return true;
  }
  return false;
}

// The entry file is the only state: enable() overwrites it, disable() deletes it and is_enabled()
// reads it again each time.
class XdgAutostart final : public AutostartStore {
 public:
  fs::path entry() const { return xdg_config_home() / "autostart" / "brolt.desktop"; }

  Status enable(const fs::path& exe) override {
    // TryExec: once the program is removed, the session skips the entry.
    std::string text = "[Desktop Entry]\nType=Application\nName=Brolt\nTryExec=" + desktop_entry_string(exe.string()) +
                       "\nExec=" + desktop_entry_exec_arg(exe.string()) +
                       " --autostart\nX-GNOME-Autostart-enabled=true\n";
    return write_entry(entry(), text);
  }

  Status disable() override {
    std::error_code ec;
    // A missing file sets no error, so disabling twice succeeds.
    fs::remove(entry(), ec);
    if (ec) return fail(ec.message());
    return {};
  }

  bool is_enabled() override { return has_exec_entry(entry()); }
};

class XdgLinkHandler final : public LinkHandlerRegistry {
 public:
  // The entry is written before mimeapps.list names it, so the default never points at a file that
  // could not be written. %u stands outside the quoted program path, where it is replaced by the
  // link. The scheme "foo" gives foo-handler.desktop and the type x-scheme-handler/foo.
  Status register_scheme(const std::string& scheme, const std::string& app_id, const fs::path& exe) override {
    const std::string file_name = scheme + "-handler.desktop";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Brolt\nComment=URL:" + app_id +
                              " protocol\nTryExec=" + desktop_entry_string(exe.string()) +
                              "\nExec=" + desktop_entry_exec_arg(exe.string()) +
                              " %u\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
    if (auto s = write_entry(xdg_data_home() / "applications" / file_name, entry); !s) return s;
    return set_default(xdg_config_home() / "mimeapps.list", "x-scheme-handler/" + scheme, file_name);
  }

 private:
  // Sets one line of [Default Applications], keeping every other line.
  static Status set_default(const fs::path& list, const std::string& type, const std::string& file_name) {
    std::vector<std::string> lines;
    if (auto text = read_file(list)) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const std::string wanted = type + "=" + file_name;
    bool in_defaults = false, placed = false;
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("[")) {
        // The next header closes [Default Applications] with nothing placed yet, so the line must
        // go in now to belong to that group.
        if (in_defaults && !placed) {
          out.push_back(wanted);
          placed = true;
        }
        in_defaults = line == "[Default Applications]";
      } else if (in_defaults && line.starts_with(type + "=")) {
        // The first line for this type is replaced where it stands; further ones in the group are
        // dropped, which leaves a single default.
        if (!placed) out.push_back(wanted);
        placed = true;
        continue;
      }
      out.push_back(line);
    }
    // Either the group was the last in the file and is still open, or there was none and its
    // header is added first. An empty list thus becomes two lines, the header and the default.
    if (!placed) {
      if (!in_defaults) out.push_back("[Default Applications]");
      out.push_back(wanted);
    }
    std::string text;
    for (const auto& l : out) text += l + "\n";
    return write_entry(list, text);
  }
};

}  // namespace

std::unique_ptr<AutostartStore> make_autostart_store() { return std::make_unique<XdgAutostart>(); }
std::unique_ptr<LinkHandlerRegistry> make_link_handler_registry() { return std::make_unique<XdgLinkHandler>(); }

}  // namespace brolt
