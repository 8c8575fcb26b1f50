/*
 * Builds the list of capture backends, eBPF first and then sock_diag, and gives the caller
 * ownership.
 */
#include "platform/traffic_capture.h"

namespace brolt {

std::vector<std::unique_ptr<CaptureBackend>> system_capture_backends() {
  std::vector<std::unique_ptr<CaptureBackend>> backends;
  backends.push_back(make_ebpf_capture_backend());
  backends.push_back(make_sock_diag_capture_backend());
  return backends;
}

}  // namespace brolt
