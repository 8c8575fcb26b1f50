// The latest outage report as a notice for the pages, for two hours after the
// report or until the user dismisses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace brolt {

inline constexpr const char* kOutageNoticeMessage =
    "Looks like your internet may be down \xE2\x80\x94 reported it anonymously to help others nearby.";
inline constexpr int64_t kOutageNoticeSeconds = 7200;

struct OutageNotification {
  int64_t id = 0;
  std::string device_id;
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> district;
  std::string issue_type;
  int64_t reported_at = 0;
  std::string formatted_time;
  std::string response_status;
  bool dismissed = false;
  std::string message;
};

struct OutageDetectorStatus {
  std::string device_id;
  std::optional<OutageNotification> active_notification;
};

// The newest undismissed report of the last two hours; none on any failure.
std::optional<OutageNotification> load_latest_outage_notification(int64_t now_unix);

OutageDetectorStatus outage_detector_status(std::string device_id, int64_t now_unix);

// Marks a report dismissed. Succeeds without a database and for unknown ids.
Status dismiss_outage(int64_t notification_id);

}  // namespace brolt
