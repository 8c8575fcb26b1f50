/*
 * Ties the downloader's command names to the functions that do the work. A body takes its
 * arguments from the call, works on the shared downloader state or on the store, and answers with
 * JSON. Where a callee reports an error that the page should see, its text is passed on unchanged.
 */
#include "common/json_writer.h"
#include "common/text.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/downloader/download_engine.h"
#include "desktop/core/downloader/download_names.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/downloader_commands.h"
#include "desktop/core/downloader/downloader_state.h"
#include "platform/folder_dialogs.h"

namespace brolt {

void install_downloader_commands(CommandRegistry& registry) {
  // A refused or failed probe is an ordinary answer here, not a command error: the status becomes
  // "decline" and the probe's error text the reason. Fields left unset are omitted from the JSON.
  registry.set_body("probe_download_url", [](const CommandCall& call) -> Result<JsonText> {
    auto state = get_downloader_shared();
    const auto& s = state->settings();
    auto r = probe_url(call.args.get<std::string>("url"), std::nullopt, s.policy, s.tuning.probe);
    UrlProbeResult out;
    if (r) {
      out.status = "ready";
      out.content_length = r->content_length;
      out.filename = r->filename;
    } else {
      out.status = "decline";
      out.reason = r.error();
    }
    return to_json(out);
  });
  // Only the URL is required; filename and connections stay empty when the page leaves them out,
  // and run_download receives them that way.
  registry.set_body("start_segmented_download", [](const CommandCall& call) -> Result<JsonText> {
    DownloadRequest req;
    req.url = call.args.get<std::string>("url");
    req.filename = call.args.opt<std::string>("filename");
    req.connections = call.args.opt<std::uint64_t>("connections");
    auto task = run_download(get_downloader_shared(), std::move(req));
    if (!task) return fail(task.error());
    return to_json(*task);
  });
  // The page gets null whatever cancel_download returns.
  registry.set_body("cancel_segmented_download", [](const CommandCall&) -> Result<JsonText> {
    (void)cancel_download(*get_downloader_shared());
    return JsonText::null();
  });
  registry.set_body("clear_downloader_state", [](const CommandCall&) -> Result<JsonText> {
    if (auto ok = clear_download_state(*get_downloader_shared()); !ok) return fail(ok.error());
    return JsonText::null();
  });
  // The dialog opens at the folder currently in effect. Closing it without a choice answers null
  // and leaves the setting as it was.
  registry.set_body("pick_download_directory", [](const CommandCall&) -> Result<JsonText> {
    auto picker = folder_picker();
    if (!picker) return fail("No folder picker is available");
    auto chosen = picker->pick_folder("Select Brolt Downloads Folder", resolve_download_directory().string());
    if (!chosen) return JsonText::null();
    std::string text = utf8_lossy(*chosen);
    // Saved before answering, so the page is told of a new folder only once it is stored.
    if (auto ok = store_download_directory(text); !ok) return fail(ok.error());
    return JsonText{folder_object_json(text)};
  });
  registry.set_body("set_download_directory", [](const CommandCall& call) -> Result<JsonText> {
    if (auto ok = store_download_directory(call.args.get<std::string>("path")); !ok) return fail(ok.error());
    return JsonText::null();
  });
  registry.set_body("get_download_directory", [](const CommandCall&) -> Result<JsonText> {
    return JsonText{folder_object_json(resolve_download_directory())};
  });
  registry.set_body("show_item_in_folder", [](const CommandCall& call) -> Result<JsonText> {
    if (auto ok = show_item_in_folder(call.args.get<std::string>("path")); !ok) return fail(ok.error());
    return JsonText::null();
  });
  // Each entry is already JSON text and is therefore inserted raw; writing it as a string would
  // quote it. A store that can't be read gives an empty array.
  registry.set_body("get_downloader_history", [](const CommandCall&) -> Result<JsonText> {
    JsonWriter list;
    list.begin_array();
    for (const auto& e : read_download_history()) list.raw(to_json(e).text);
    return list.end_array().take();
  });
  registry.set_body("get_downloader_stats", [](const CommandCall&) -> Result<JsonText> {
    return to_json(read_downloader_stats(*get_downloader_shared()));
  });
  registry.set_body("get_downloader_state", [](const CommandCall&) -> Result<JsonText> {
    return to_json(get_downloader_shared()->snapshot());
  });
}

}  // namespace brolt
