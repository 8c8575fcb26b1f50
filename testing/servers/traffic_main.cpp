// A traffic generator with a known byte count, for checking per-process
// capture. Every mode prints what it moved as "sent=N received=M".
//
//   serve tcp|udp|udp-sink ADDR   listen on ADDR (port 0), print "port=P",
//                        serve until SIGTERM: TCP reads a 16-byte header
//                        (upload and download sizes), takes the upload,
//                        sends the download and closes; UDP echoes each
//                        datagram; the sink only takes them.
//   tcp ADDR PORT CONNECTIONS UP DOWN   one connection after another, each
//                        closed once the server has closed its end
//   udp ADDR PORT COUNT SIZE            datagram ping-pong
//   udp-send ADDR PORT COUNT SIZE       datagrams one after another, no answers
//   held ADDR PORT UP DOWN   connect and print "connected", transfer on
//                            SIGUSR1, print the report, exit on SIGTERM
//   udp-hold ADDR RCVBUF COUNT SIZE   bind with a receive buffer of RCVBUF
//                        bytes, print "port=P", read nothing until SIGUSR1,
//                        then read what is queued and print "first=B" with
//                        its bytes, and read on until each of COUNT
//                        datagrams of SIZE bytes was either read or dropped
//                        by the kernel, print "dropped=D" and the report
//   udp-load ADDR PORT PROCESSES PERIOD_MS   other programs' traffic: start
//                        PROCESSES processes that each send a 100-byte
//                        datagram every PERIOD_MS, print "started=N" and run
//                        until SIGTERM
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_go = 0;
uint64_t g_sent = 0, g_received = 0;

void report() {
  std::printf("sent=%llu received=%llu\n", static_cast<unsigned long long>(g_sent),
              static_cast<unsigned long long>(g_received));
  std::fflush(stdout);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool make_addr(const char* host, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

bool send_all(int fd, const char* data, uint64_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n > 65536 ? 65536 : n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    g_sent += static_cast<uint64_t>(w);
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

void send_pattern(int fd, uint64_t n) {
  static std::vector<char> block(65536, 'x');
  while (n > 0) {
    uint64_t chunk = n > block.size() ? block.size() : n;
    if (!send_all(fd, block.data(), chunk)) return;
    n -= chunk;
  }
}

bool recv_exact(int fd, char* out, uint64_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    g_received += static_cast<uint64_t>(r);
    out += r;
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

void drain(int fd, uint64_t n) {
  std::vector<char> buf(65536);
  while (n > 0) {
    uint64_t want = n > buf.size() ? buf.size() : n;
    if (!recv_exact(fd, buf.data(), want)) return;
    n -= want;
  }
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (!g_stop) {
    int r = ::poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

int serve(const std::string& kind, const char* host) {
  sockaddr_storage ss;
  socklen_t len;
  if (!make_addr(host, 0, ss, len)) return 2;
  bool tcp = kind == "tcp";
  bool sink = kind == "udp-sink";
  int fd = ::socket(ss.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sink) {
    int big = 32 << 20;  // a stream of datagrams must not overflow the queue
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("bind");
  if (tcp && ::listen(fd, 256) != 0) die("listen");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  std::printf("port=%d\n", port);
  std::fflush(stdout);

  std::vector<char> buf(65536);
  while (wait_readable(fd)) {
    if (tcp) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      uint64_t hdr[2];
      if (recv_exact(c, reinterpret_cast<char*>(hdr), sizeof hdr)) {
        drain(c, hdr[0]);
        send_pattern(c, hdr[1]);
      }
      ::close(c);
    } else {
      sockaddr_storage from;
      socklen_t flen = sizeof from;
      ssize_t r = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (r < 0) continue;
      g_received += static_cast<uint64_t>(r);
      if (sink) {
        // Take whatever else is queued without waiting.
        while ((r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) g_received += static_cast<uint64_t>(r);
        continue;
      }
      ssize_t w = ::sendto(fd, buf.data(), static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), flen);
      if (w > 0) g_sent += static_cast<uint64_t>(w);
    }
  }
  report();
  return 0;
}

int tcp_client(const char* host, int port, long connections, uint64_t up, uint64_t down) {
  sockaddr_storage ss;
  socklen_t len;
  if (!make_addr(host, port, ss, len)) return 2;
  for (long i = 0; i < connections; ++i) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("connect");
    uint64_t hdr[2] = {up, down};
    if (!send_all(fd, reinterpret_cast<const char*>(hdr), sizeof hdr)) die("send");
    send_pattern(fd, up);
    drain(fd, down);
    // The server's end first: a socket closed before the peer's FIN came
    // leaves the kernel no way to tell its FIN-less count from one with it.
    char end = 0;
    for (ssize_t r; (r = ::recv(fd, &end, 1, 0)) != 0;)
      if (r < 0 && errno != EINTR) break;
    ::close(fd);
  }
  report();
  return 0;
}

int held_client(const char* host, int port, uint64_t up, uint64_t down) {
  sockaddr_storage ss;
  socklen_t len;
  if (!make_addr(host, port, ss, len)) return 2;
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("connect");
  std::printf("connected\n");
  std::fflush(stdout);
  while (!g_go && !g_stop) ::usleep(10'000);
  uint64_t hdr[2] = {up, down};
  if (!send_all(fd, reinterpret_cast<const char*>(hdr), sizeof hdr)) die("send");
  send_pattern(fd, up);
  drain(fd, down);
  report();
  while (!g_stop) ::usleep(10'000);
  ::close(fd);
  return 0;
}

int udp_client(const char* host, int port, long count, size_t size) {
  sockaddr_storage ss;
  socklen_t len;
  if (!make_addr(host, port, ss, len)) return 2;
  int fd = ::socket(ss.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("connect");
  std::vector<char> out(size, 'u'), in(size + 16);
  for (long i = 0; i < count; ++i) {
    ssize_t w = ::send(fd, out.data(), out.size(), 0);
    if (w > 0) g_sent += static_cast<uint64_t>(w);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) continue;  // lost: the counts say so
    ssize_t r = ::recv(fd, in.data(), in.size(), 0);
    if (r > 0) g_received += static_cast<uint64_t>(r);
  }
  report();
  return 0;
}

int udp_sender(const char* host, int port, long count, size_t size) {
  sockaddr_storage ss;
  socklen_t len;
  if (!make_addr(host, port, ss, len)) return 2;
  int fd = ::socket(ss.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("connect");
  std::vector<char> out(size, 'u');
  for (long i = 0; i < count && !g_stop; ++i) {
    ssize_t w = ::send(fd, out.data(), out.size(), 0);
    if (w > 0)
      g_sent += static_cast<uint64_t>(w);
    else if (errno == ENOBUFS || errno == EAGAIN)
      --i;  // the queue is full: send this one again
  }
  report();
  return 0;
}

// The kernel's count of datagrams it dropped for this socket.
uint32_t socket_drops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) die("SO_MEMINFO");
  return info[SK_MEMINFO_DROPS];
}

int udp_holder(const char* host, int rcvbuf, long count, size_t size) {
  sockaddr_storage ss;
  socklen_t len;
  if (!make_addr(host, 0, ss, len)) return 2;
  int fd = ::socket(ss.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) die("SO_RCVBUF");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("bind");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  std::printf("port=%d\n", port);
  std::fflush(stdout);
  while (!g_go && !g_stop) ::usleep(10'000);
  std::vector<char> buf(size + 16);
  uint64_t datagrams = 0;
  uint32_t drops = 0;
  bool first = true;
  while (!g_stop) {
    ssize_t r;
    while ((r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      g_received += static_cast<uint64_t>(r);
      datagrams++;
    }
    if (std::exchange(first, false)) {
      std::printf("first=%llu\n", static_cast<unsigned long long>(g_received));
      std::fflush(stdout);
    }
    drops = socket_drops(fd);
    if (datagrams + drops >= static_cast<uint64_t>(count)) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10);  // some are still on their way; drops wake nobody
  }
  std::printf("dropped=%u\n", drops);
  report();
  return 0;
}

// Each process is a program of its own for the capture: its own socket,
// sending until it is told to stop.
int udp_load(const char* host, int port, long processes, long period_ms) {
  sockaddr_storage ss;
  socklen_t len;
  if (!make_addr(host, port, ss, len) || processes < 1 || period_ms < 1) return 2;
  std::vector<pid_t> children;
  const pid_t parent = ::getpid();
  for (long i = 0; i < processes && !g_stop; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the parent, however that ends
      if (::getppid() != parent) ::_exit(0);
      int fd = ::socket(ss.ss_family, SOCK_DGRAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) ::_exit(1);
      char datagram[100] = {};
      while (!g_stop) {
        (void)::send(fd, datagram, sizeof datagram, 0);
        ::usleep(static_cast<useconds_t>(period_ms * 1000));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::printf("started=%zu\n", children.size());
  std::fflush(stdout);
  while (!g_stop) ::usleep(50'000);
  for (pid_t c : children) ::kill(c, SIGTERM);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  struct sigaction go {};
  go.sa_handler = [](int) { g_go = 1; };
  ::sigaction(SIGUSR1, &go, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "tcp" && argc == 7)
    return tcp_client(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::strtoull(argv[5], nullptr, 10),
                      std::strtoull(argv[6], nullptr, 10));
  if (mode == "held" && argc == 6)
    return held_client(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                       std::strtoull(argv[5], nullptr, 10));
  if (mode == "udp-send" && argc == 6)
    return udp_sender(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::strtoull(argv[5], nullptr, 10));
  if (mode == "udp-hold" && argc == 6)
    return udp_holder(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::strtoull(argv[5], nullptr, 10));
  if (mode == "udp-load" && argc == 6)
    return udp_load(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
  if (mode == "udp" && argc == 6)
    return udp_client(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::strtoull(argv[5], nullptr, 10));
  std::fprintf(stderr,
               "usage: serve tcp|udp|udp-sink ADDR | tcp ADDR PORT N UP DOWN | udp ADDR PORT N SIZE | "
               "udp-send ADDR PORT N SIZE | udp-hold ADDR RCVBUF N SIZE | udp-load ADDR PORT PROCESSES PERIOD_MS\n");
  return 2;
}
