/*
 * Tries capture backends in the caller's order until one starts, collecting the described error of
 * each that failed, so the text serves both as a note beside a success and as the error when none
 * is left.
 */
#include "platform/traffic_capture.h"

#include <fmt/format.h>

namespace brolt {

std::string describe(const CaptureError& error) {
  std::string text;
  switch (error.kind) {
    case CaptureErrorKind::InvalidName: text = "invalid session name"; break;
    case CaptureErrorKind::AlreadyExists: text = "session already exists"; break;
    case CaptureErrorKind::InvalidHandle: text = "invalid trace handle"; break;
    case CaptureErrorKind::Os: text = fmt::format("OS error {}", error.code); break;
  }
  // Kind Os with code 1 and detail "attach" gives "OS error 1: attach".
  if (!error.detail.empty()) text += ": " + error.detail;
  return text;
}

std::expected<StartedCapture, std::string> start_first_capture(const std::vector<CaptureBackend*>& backends,
                                                               const TrafficSink& sink, const CaptureNotice& notice) {
  std::string reasons;
  for (CaptureBackend* backend : backends) {
    // start() takes both callbacks by value, so a failed attempt leaves the originals intact for
    // the next backend.
    auto started = backend->start(sink, notice);
    if (started) return StartedCapture{std::move(*started), backend->name(), reasons};
    if (!reasons.empty()) reasons += "; ";
    reasons += backend->name() + ": " + describe(started.error());
  }
  // Each failure adds at least a name and a colon, so this is reached only with an empty list.
  if (reasons.empty()) reasons = "no capture mechanism on this system";
  return std::unexpected(reasons);
}

}  // namespace brolt
