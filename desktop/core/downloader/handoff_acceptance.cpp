/*
 * Turns the body of a hand-off into a finished HTTP answer and, for an accepted download, a
 * function that starts it later. The checks run in a fixed order: the JSON, the URL, room for a
 * size the browser announced, the network probe, the state of the disk, and last the download
 * slot. The first one that fails returns its answer with no start function. A lack of room is also
 * published as the current task, so the pages can show it.
 */
#include "desktop/core/downloader/handoff_acceptance.h"

#include "common/uuid.h"

#include "common/text.h"

#include <iostream>

#include "common/received_records.h"
#include "desktop/core/downloader/download_admission.h"
#include "desktop/core/downloader/download_engine.h"
#include "desktop/core/downloader/download_names.h"

namespace brolt {

namespace {

std::string probe_answer(int code, const UrlProbeResult& r, const std::string& ext) {
  return json_answer(code, to_json(r), ext);
}

UrlProbeResult decline(std::string reason) {
  UrlProbeResult r;
  r.status = "decline";
  r.reason = std::move(reason);
  return r;
}

// A hand-off that does not fit: shown as the current task unless another
// download is running. Stale progress of an earlier download is not kept.
HandoffReply decline_no_room(DownloaderState& state, const std::string& url, const std::string& name, uint64_t need,
                             const std::string& message, const std::string& ext) {
  // The fresh id also makes update() calls for the earlier download miss this task.
  DownloadTask t;
  t.id = new_uuid_v4();
  t.url = url;
  t.filename = name;
  t.total_bytes = need;
  t.status = DownloadStatus::Declined;
  t.error = message;
  // The result is not needed: the browser gets the same decline whether or not the task could be
  // shown.
  state.replace_unless_active(t);
  UrlProbeResult r = decline(message);
  r.content_length = need;
  r.filename = name;
  return {probe_answer(200, r, ext), nullptr};
}

}  // namespace

HandoffReply accept_handoff(const std::string& body, const std::shared_ptr<DownloaderState>& state_ptr,
                            const HandoffConfig& cfg) {
  DownloaderState& state = *state_ptr;
  const auto& settings = state.settings();
  const std::string ext = extension_origin(cfg);
  auto payload = parse_handoff_payload(body);
  // Only a body that does not parse is answered with 400; the other outcomes are 200, told apart
  // by the status field.
  if (!payload) return {probe_answer(400, decline("Invalid JSON body: " + payload.error()), ext), nullptr};
  if (auto ok = validate_download_url(payload->url, settings.policy); !ok) {
    return {probe_answer(200, decline(ok.error()), ext), nullptr};
  }

  const fs::path folder = choose_download_folder(payload->target_dir);
  const std::optional<uint64_t> known_size = payload->known_size;
  const std::optional<std::string> filename = payload->filename;
  // An announced size that does not fit is declined before any probe is sent.
  if (known_size) {
    if (auto message = room_shortfall(*settings.disk, folder, *known_size)) {
      std::cerr << "[Handoff] Declining handoff (known size): " << *message << std::endl;
      // The probe has not run yet, so its file name cannot serve as the fallback here.
      std::string name = sanitize_file_name(filename.value_or("download"));
      return decline_no_room(state, payload->url, name, *known_size, *message, ext);
    }
  }

  auto probe = probe_url(payload->url, payload->referrer, settings.policy, settings.tuning.probe);
  if (!probe) return {probe_answer(200, decline(probe.error()), ext), nullptr};
  const uint64_t size = probe->content_length;
  // A name of nothing but white space counts as missing, and the probe's name is used.
  std::string wanted = filename && !trim_white_space(*filename).empty() ? *filename : probe->filename;
  const std::string name = sanitize_file_name(wanted);
  // Room is asked for the larger figure: with 700 announced and 0 from the probe, need is 700
  // while size stays 0.
  const uint64_t need = known_size ? std::max(*known_size, size) : size;

  Admission admission = admit_download(*settings.disk, folder, name, size, need);
  // Answered without claiming the slot, so the current task stays as it is.
  if (admission.verdict == Admission::Verdict::AlreadyComplete) {
    std::cerr << "[Handoff] Target file " << admission.destination.string()
              << " already exists on disk with matching size (" << admission.on_disk
              << " bytes) — reporting already_completed" << std::endl;
    UrlProbeResult r;
    r.status = "already_completed";
    r.reason = "File already complete on disk";
    r.content_length = size;
    r.filename = name;
    return {probe_answer(200, r, ext), nullptr};
  }
  if (admission.verdict == Admission::Verdict::NoRoom) {
    std::cerr << "[Handoff] Declining handoff: " << admission.message << std::endl;
    return decline_no_room(state, payload->url, name, need, admission.message, ext);
  }

  // The slot is taken before "ready" is sent, so the extension is never told
  // a download starts that another one keeps from starting.
  DownloadRequest req;
  req.url = payload->url;
  req.filename = name;
  req.connections = payload->connections;
  req.probe = *probe;
  req.referrer = payload->referrer;
  req.target_dir = payload->target_dir;
  auto id = claim_download_slot(state, req);
  if (!id) return {probe_answer(200, decline(id.error()), ext), nullptr};

  UrlProbeResult ready;
  ready.status = "ready";
  ready.content_length = size;
  ready.filename = name;
  ready.connections = payload->connections;
  // Runs after this function has returned, so it holds its own copies of the id and the request,
  // and its shared pointer keeps the state alive.
  auto start = [state_ptr, id = *id, req]() {
    auto r = continue_download(state_ptr, id, req);
    if (r) return;
    std::cerr << "[Handoff] Failed to start download: " << r.error() << std::endl;
    state_ptr->update(id, [&](DownloadTask& t) {
      // A cancel may have come in meanwhile; only a task still probing turns into a failed one.
      // Failing it also makes it inactive, so it no longer blocks the next download.
      if (t.status != DownloadStatus::Probing) return false;
      t.status = DownloadStatus::Failed;
      t.error = r.error();
      return true;
    });
  };
  return {probe_answer(200, ready, ext), start};
}

}  // namespace brolt
