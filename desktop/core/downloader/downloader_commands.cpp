/*
 * Turns a path from the page into something the file manager can show, and describes a folder as
 * JSON. show_item_in_folder hands over only what resolve_reveal_path returns.
 */
#include "desktop/core/downloader/downloader_commands.h"

#include "common/json_writer.h"
#include "common/text.h"
#include "desktop/core/downloader/download_engine.h"
#include "desktop/core/downloader/download_names.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/downloader_state.h"
#include "platform/folder_dialogs.h"

namespace brolt {

Result<fs::path> resolve_reveal_path(const std::string& path) {
  // Tests code points, not bytes: "É" is stored as C3 89, and the byte 89 alone would look like a
  // control character. Running before the trim, it refuses a trailing newline too.
  for (char32_t c : utf8_code_points(path)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail("Path contains invalid control characters or null bytes");
  }
  if (path.find('"') != std::string::npos) return fail("Path cannot contain double quotes");
  std::string trimmed = trim_white_space(path);
  if (trimmed.empty()) return fail("Path is empty");
  fs::path p(trimmed);
  std::error_code ec;
  auto canonical = [](const fs::path& x) {
    std::error_code e;
    fs::path c = fs::canonical(x, e);
    return e ? x : c;
  };
  if (fs::exists(p, ec)) return canonical(p);
  fs::path parent = p.parent_path();
  // Goes up one level only. The comparison covers the root, which is its own parent.
  if (!parent.empty() && parent != p && fs::exists(parent, ec)) return canonical(parent);
  return resolve_download_directory();
}

Status show_item_in_folder(const std::string& path) {
  auto target = resolve_reveal_path(path);
  if (!target) return fail(target.error());
  std::error_code ec;
  // False for a folder, including one reached by falling back, so that is opened, not selected.
  bool is_file = fs::exists(*target, ec) && !fs::is_directory(*target, ec);
  auto revealer = file_revealer();
  if (auto ok = revealer->reveal(target->string(), is_file); !ok)
    return fail("Failed to launch explorer: " + ok.error());
  return {};
}

std::string folder_object_json(const fs::path& folder) {
  JsonWriter w;
  w.begin_object();
  // Unknown free space is written as 0.
  w.field("free_bytes", static_cast<std::uint64_t>(query_free_space(folder).value_or(0)));
  w.field("path", utf8_lossy(folder.string()));
  w.end_object();
  return w.text();
}

}  // namespace brolt
