// A TCP listener on 127.0.0.1 that names the account behind every connection
// before a byte of it is read. Every account on the machine can reach a
// loopback port; the account is what tells the user's own browser from
// another user's program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brolt {

struct LoopbackConnection {
  int fd = -1;                       // the caller closes it
  std::optional<uint32_t> peer_uid;  // nothing when the other end is already gone
};

class LoopbackListener {
 public:
  // Listens on the first port of first..last that is not in `skip` and can be
  // bound; nothing when none can.
  static std::unique_ptr<LoopbackListener> bind_first_free(uint16_t first, uint16_t last,
                                                           const std::vector<uint16_t>& skip);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, waiting at most `wait`; nothing on time-out, on a
  // failed accept, and once shut down.
  std::optional<LoopbackConnection> accept(std::chrono::milliseconds wait);
  // Stops taking connections; an accept waiting in another thread returns.
  void shut_down();

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// The account holding the other end of the connected loopback TCP socket
// `fd`, from the kernel's socket table. Nothing when no process holds that
// end open any more (closed, reset) or it cannot be found.
std::optional<uint32_t> loopback_peer_uid(int fd);

}  // namespace brolt
