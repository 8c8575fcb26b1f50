// Holds every packet of one netfilter queue for a fixed time, then lets it
// pass: a one-way delay for benchmark links on kernels without netem. Put it
// on the receiving side (INPUT), so the sender's own queues stay untouched.
// Usage: brolt-bench-link-delay QUEUE_NUM DELAY_MS
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  uint32_t id;
  Clock::time_point due;
};

std::deque<Held> held;
std::chrono::microseconds delay{0};
volatile std::sig_atomic_t stopping = 0;

int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void*) {
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph) held.push_back({ntohl(ph->packet_id), Clock::now() + delay});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QUEUE_NUM DELAY_MS\n", argv[0]);
    return 2;
  }
  int queue = std::atoi(argv[1]);
  delay = std::chrono::microseconds(static_cast<long>(std::atof(argv[2]) * 1000));
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });

  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("nfq_open");
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<uint16_t>(queue), on_packet, nullptr);
  if (!qh) {
    std::perror("nfq_create_queue");
    return 1;
  }
  // Only the metadata is needed: the verdict refers to the packet by id.
  nfq_set_mode(qh, NFQNL_COPY_META, 0);
  nfq_set_queue_maxlen(qh, 65536);
  int fd = nfq_fd(h);
  int rcvbuf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  std::printf("ready\n");
  std::fflush(stdout);

  alignas(8) static char buf[65536];
  while (!stopping) {
    int timeout_ms = 100;
    if (!held.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::microseconds>(held.front().due - Clock::now()).count();
      timeout_ms = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
      if (wait > 0 && wait < 1000) timeout_ms = 0;  // spin the last millisecond for accuracy
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
      while (true) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        nfq_handle_packet(h, buf, static_cast<int>(n));
      }
    }
    auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      nfq_set_verdict(qh, held.front().id, NF_ACCEPT, 0, nullptr);
      held.pop_front();
    }
  }
  for (const auto& p : held) nfq_set_verdict(qh, p.id, NF_ACCEPT, 0, nullptr);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
