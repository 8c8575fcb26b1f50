// Per-process traffic capture: a backend watches the kernel and reports, for
// each process, how many bytes it sent or received. The service turns these
// events into usage rows and idle-monitor input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace brolt {

enum class TrafficDirection { Send, Receive, None };

// One report: `bytes` of payload moved by process `pid` in `direction`. A
// backend that knows the process's identity when the traffic happened also
// gives its start time (clock ticks since boot, as in /proc/<pid>/stat) and
// its image name, so a process that has exited since is still named.
struct TrafficEvent {
  uint32_t pid = 0;
  TrafficDirection direction = TrafficDirection::None;
  uint64_t bytes = 0;
  std::optional<uint64_t> start_time;
  std::string image_name;  // empty when unknown
};

using TrafficSink = std::function<void(const TrafficEvent&)>;

// A line for the service's log from a running capture (a table that filled
// up, a part of the mechanism that could not start).
using CaptureNotice = std::function<void(const std::string&)>;

enum class CaptureErrorKind { InvalidName, AlreadyExists, InvalidHandle, Os };

struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::Os;
  int code = 0;        // errno or the system's status code for Os
  std::string detail;  // what was being done
};

// "invalid session name", "session already exists", "invalid trace handle",
// or "OS error <code>", each followed by the detail when there is one.
std::string describe(const CaptureError& error);

// A running capture. stop() returns only when no further event can reach the
// sink (its thread is joined); it may be called more than once.
class TrafficCapture {
 public:
  virtual ~TrafficCapture() = default;
  virtual void stop() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // A short name of the mechanism for the log.
  virtual std::string name() const = 0;
  virtual std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start(TrafficSink sink,
                                                                             CaptureNotice notice) = 0;
};

struct StartedCapture {
  std::unique_ptr<TrafficCapture> capture;
  std::string mechanism;
  // Each mechanism tried before it and why it could not start; empty when
  // the first one started.
  std::string passed_over;
};

// Tries each backend in order and keeps the first that starts. When none
// does, the error names every mechanism and why it failed.
std::expected<StartedCapture, std::string> start_first_capture(const std::vector<CaptureBackend*>& backends,
                                                               const TrafficSink& sink,
                                                               const CaptureNotice& notice = {});

// The backends this system offers, best first.
std::vector<std::unique_ptr<CaptureBackend>> system_capture_backends();

// Kernel programs attached to the root of the cgroup v2 tree count every
// socket's payload bytes per process (TCP and UDP, IPv4 and IPv6, in every
// network namespace) but those of packets on a loopback interface, which
// never leave the machine (127.0.0.0/8, ::1, and a machine's own addresses,
// which Linux routes over loopback too); a datagram the kernel drops for a
// full receive queue is not charged (where the kernel reports such drops; a
// line says when it does not). They are read every `poll_interval`, at most
// one event per process and direction, and a process that exits is read at
// once and leaves the kernel's table, as does one quiet for half a minute
// (it takes a new entry with its next byte). Sockets open before the start
// are matched to their processes once, at the start. Needs root. A build
// without the kernel programs fails to start. `max_processes` sizes the
// kernel's table of processes with traffic at once (0: 4096, one of them the
// system). When it is full, the bytes of processes without an entry count
// as "System", a line says so, and the processes quiet at that reading leave
// it. `cgroup`, a cgroup v2 folder, limits the count to the sockets its
// processes make (empty: every process of the machine).
std::unique_ptr<CaptureBackend> make_ebpf_capture_backend(
    std::chrono::milliseconds poll_interval = std::chrono::seconds(1), uint32_t max_processes = 0,
    std::string cgroup = {});

// The fallback: TCP sockets' byte counters from socket diagnostics, read
// every `poll_interval`, and those of closed sockets from the kernel's
// destroy notifications, but none of a connection whose peer is on this
// machine (a loopback address or one of its own, as the interfaces have
// them when the connection is first seen). Does not see UDP; a connection
// whose process had already let go of it at the next poll is charged to the
// system, and only the capture's own network namespace is seen. Needs root.
std::unique_ptr<CaptureBackend> make_sock_diag_capture_backend(
    std::chrono::milliseconds poll_interval = std::chrono::seconds(1));

}  // namespace brolt
