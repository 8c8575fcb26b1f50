/*
 * Takes a download from request to running transfer. claim_download_slot publishes a probing task,
 * and continue_download then probes the URL, picks name and folder, creates the partial file,
 * publishes the segment plan and starts a detached supervisor thread. The shared DownloaderState
 * holds the task throughout, and a cancel can end it at any point, so set-up steps change it only
 * while it is still probing. The file descriptor belongs to this code until the supervisor thread
 * has started, and each earlier exit has to close it.
 */
#include "desktop/core/downloader/download_engine.h"
#include "common/uuid.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/clock.h"
#include "desktop/core/downloader/download_admission.h"
#include "desktop/core/downloader/download_names.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/download_supervisor.h"
#include "desktop/core/downloader/partial_file.h"

namespace brolt {

Result<std::string> claim_download_slot(DownloaderState& state, const DownloadRequest& req) {
  DownloadTask t;
  t.id = new_uuid_v4();
  t.url = req.url;
  t.filename = req.filename.value_or("");
  // publish_download later replaces this requested count with the number of segments actually
  // planned.
  t.connections = clamp_connections(req.connections);
  t.status = DownloadStatus::Probing;
  if (auto ok = state.begin(t); !ok) return fail(ok.error());
  return t.id;
}

namespace {

// Changes the task only while it is still this download's probe (a cancel
// may have ended it meanwhile).
bool while_probing(DownloaderState& state, const std::string& id, const std::function<void(DownloadTask&)>& change) {
  // The callback returns false to leave the task alone, so this flag is what tells the caller
  // whether the change was made.
  bool changed = false;
  state.update(id, [&](DownloadTask& t) {
    if (t.status != DownloadStatus::Probing) return false;
    change(t);
    changed = true;
    return true;
  });
  return changed;
}

Result<DownloadTask> fail_setup(DownloaderState& state, const std::string& id, const std::string& message) {
  std::cerr << "[Downloader] " << message << std::endl;
  // The caller gets the failure message even when a cancel came first, but the task then keeps the
  // status the cancel gave it.
  while_probing(state, id, [&](DownloadTask& t) {
    t.status = DownloadStatus::Failed;
    t.error = message;
  });
  return fail(message);
}

Result<UrlProbe> probe_for(DownloaderState& state, const std::string& id, const DownloadRequest& req) {
  // A probe supplied with the request is used as it is, with no second request to the server.
  if (req.probe) return *req.probe;
  const auto& s = state.settings();
  auto p = probe_url(req.url, req.referrer, s.policy, s.tuning.probe);
  if (!p) {
    while_probing(state, id, [&](DownloadTask& t) {
      // A failed probe ends as Declined, while failures in the later set-up steps end as Failed.
      t.status = DownloadStatus::Declined;
      t.error = p.error();
    });
  }
  return p;
}

// Creates the partial file at its full length; its descriptor, or the
// failure's message.
Result<int> set_up_file(DiskSpace& disk, const fs::path& destination, const std::string& name, uint64_t size) {
  std::error_code ec;
  // With an empty name the destination is the folder itself, so both cases are reported as the "is
  // a directory" error before anything is created.
  if (name.empty() || fs::is_directory(destination, ec)) {
    return fail(fmt::format("Failed to create destination file {}: {}", destination.string(), std::strerror(EISDIR)));
  }
  auto fd = create_partial_file(destination);
  if (!fd) return fail(fmt::format("Failed to create destination file {}: {}", destination.string(), fd.error()));
  // A true error code means the space was not reserved. The descriptor and the partial file are
  // both given up here, because the caller receives only a message and could not clean up.
  if (auto err = disk.preallocate(*fd, size)) {
    ::close(*fd);
    fs::remove(partial_path(destination), ec);
    if (is_disk_full(err)) {
      return fail(fmt::format("Insufficient disk space on destination drive to pre-allocate {} GB for {}: {}",
                              gigabytes_text(size), name, err.message()));
    }
    return fail(fmt::format("Failed to preallocate file size ({} bytes): {}", size, err.message()));
  }
  return *fd;
}

}  // namespace

namespace {

// A file already on disk at the probed size is taken as the finished download.
DownloadTask complete_from_disk(DownloaderState& state, const std::string& id, const DownloadRequest& req,
                                const std::string& name, const fs::path& destination, uint64_t size, uint64_t on_disk) {
  std::cerr << "[Downloader] Target file " << destination.string() << " already exists on disk with matching size ("
            << on_disk << " bytes, expected " << size << ") — treating as completed without overwriting" << std::endl;
  // If a cancel won the race, nothing is changed and the snapshot returned below shows the task as
  // the cancel left it. Otherwise the probed size is reported, even if the file on disk differs by
  // a few bytes.
  while_probing(state, id, [&](DownloadTask& t) {
    t.url = req.url;
    t.filename = name;
    t.dest_path = destination.string();
    t.total_bytes = size;
    t.downloaded_bytes = size;
    t.percent = 100.0;
    t.status = DownloadStatus::Completed;
    t.error.reset();
  });
  return state.snapshot();
}

// What publish_download did, so that its caller knows whether to start a supervisor, discard the
// partial file or record an empty file.
struct Publication {
  bool started = false;     // the probing task became a download
  bool empty_done = false;  // an empty file, complete at once
};

// Turns the probing task into a download of `plan`, unless it was cancelled
// while being set up; an empty file is moved into place here and then.
Publication publish_download(DownloaderState& state, const std::string& id, const DownloadRequest& req,
                             const std::string& name, const fs::path& destination, const fs::path& part, uint64_t size,
                             const std::vector<DownloadSegment>& plan) {
  Publication pub;
  state.update(id, [&](DownloadTask& current) {
    // Checking the status and replacing the task happen in one update. Tested beforehand instead,
    // a cancel arriving in between would be overwritten by the new Downloading status.
    if (current.status != DownloadStatus::Probing) return false;  // cancelled while being set up
    // Clears a cancel left from an earlier download. This comes after the status check, so a
    // cancel that ended this probe is not lost.
    state.cancel_flag()->store(false);
    DownloadTask t;
    t.id = id;
    t.url = req.url;
    t.filename = name;
    t.dest_path = destination.string();
    t.total_bytes = size;
    t.segments = plan;
    // An empty plan still reports one connection; a plan of four segments reports four.
    t.connections = plan.empty() ? 1 : plan.size();
    t.status = DownloadStatus::Downloading;
    if (size == 0) {
      // Nothing to fetch: the empty file is complete as it is.
      std::error_code ec;
      fs::rename(part, destination, ec);
      if (ec) {
        t.status = DownloadStatus::Failed;
        t.error = "Failed to move the finished file into place: " + ec.message();
      } else {
        t.status = DownloadStatus::Completed;
        t.percent = 100.0;
        t.eta_secs = 0.0;
        t.est_time_saved_secs = 0.0;
        pub.empty_done = true;
      }
    } else {
      // Counted before the supervisor thread exists, so start_supervisor has to call
      // transfer_ended if that thread cannot be started. An empty file never gets here, as it has
      // no transfer.
      state.transfer_started();
    }
    current = t;
    pub.started = true;
    return true;
  });
  return pub;
}

// Starts the supervisor thread of a published download; when no thread can
// start, the download fails and its partial file goes.
Status start_supervisor(const std::shared_ptr<DownloaderState>& state_ptr, const std::string& id,
                        const DownloadRequest& req, int fd, const fs::path& destination, const fs::path& part,
                        uint64_t size, const std::vector<DownloadSegment>& plan) {
  DownloaderState& state = *state_ptr;
  // Shared ownership keeps this block alive for the detached thread after this function returns.
  auto shared = std::make_shared<TransferShared>(plan);
  shared->url = req.url;
  shared->fd = fd;
  shared->referrer = req.referrer;
  shared->total_size = size;
  shared->start = SteadyClock::now();
  shared->policy = state.settings().policy;
  shared->tuning = state.settings().tuning;
  shared->cancel = state.cancel_flag();

  try {
    // The arguments carry their own reference to the state, since nobody joins this thread and it
    // may outlive the caller. The std::thread constructor throws std::system_error when no thread
    // can be created.
    std::thread(run_download_supervisor, SupervisorArgs{state_ptr, shared, id, destination, part, plan}).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    std::error_code ec;
    fs::remove(part, ec);
    std::string message = std::string("Failed to start the download: ") + e.what();
    state.update(id, [&](DownloadTask& t) {
      t.status = DownloadStatus::Failed;
      t.error = message;
      return true;
    });
    // Balances the transfer_started call made in publish_download.
    state.transfer_ended();
    return fail(message);
  }
  return {};
}

}  // namespace

Result<DownloadTask> continue_download(const std::shared_ptr<DownloaderState>& state_ptr, const std::string& id,
                                       DownloadRequest req) {
  DownloaderState& state = *state_ptr;
  auto probe = probe_for(state, id, req);
  if (!probe) return fail(probe.error());

  // A requested name of nothing but white space counts as missing, so the probe's name is used
  // instead.
  std::string wanted = req.filename && !trim_white_space(*req.filename).empty() ? *req.filename : probe->filename;
  const std::string name = sanitize_file_name(wanted);
  const fs::path folder = choose_download_folder(req.target_dir);
  const uint64_t size = probe->content_length;
  DiskSpace& disk = *state.settings().disk;
  // The whole file is pre-allocated, so the room needed equals its full size.
  Admission admission = admit_download(disk, folder, name, size, size);
  const fs::path& destination = admission.destination;

  if (admission.verdict == Admission::Verdict::AlreadyComplete)
    return complete_from_disk(state, id, req, name, destination, size, admission.on_disk);
  if (admission.verdict == Admission::Verdict::NoRoom) return fail_setup(state, id, admission.message);

  auto fd = set_up_file(disk, destination, name, size);
  if (!fd) return fail_setup(state, id, fd.error());
  const fs::path part = partial_path(destination);
  auto plan = plan_segments(size, probe->accepts_ranges, clamp_connections(req.connections));

  const Publication pub = publish_download(state, id, req, name, destination, part, size, plan);
  // Two cases need no supervisor: the task was cancelled during set-up, or the file is empty. The
  // descriptor is closed in both, but the partial file is removed only after a cancel, because for
  // an empty file publish_download has already dealt with it.
  if (!pub.started || size == 0) {
    ::close(*fd);
    std::error_code ec;
    if (!pub.started) fs::remove(part, ec);
    DownloadTask now = state.snapshot();
    if (pub.empty_done) {
      // No supervisor runs for an empty file, so its history entry is written here.
      record_completed_download(
          DownloadHistoryEntry{id, name, req.url, 0, 0.0, 0, 1, 0.0, real_clock().unix_secs(), destination.string()});
    }
    // Reports an empty file that could not be moved into place as a failure; a cancelled download
    // returns its task instead.
    if (pub.started && !pub.empty_done && now.error) return fail(*now.error);
    return now;
  }
  // Taken before the supervisor starts, so the caller sees the task as published and not some
  // later stage of the transfer.
  DownloadTask published = state.snapshot();
  if (auto st = start_supervisor(state_ptr, id, req, *fd, destination, part, size, plan); !st) return fail(st.error());
  return published;
}

Result<DownloadTask> run_download(const std::shared_ptr<DownloaderState>& state, DownloadRequest req) {
  auto id = claim_download_slot(*state, req);
  if (!id) return fail(id.error());
  return continue_download(state, *id, std::move(req));
}

}  // namespace brolt
