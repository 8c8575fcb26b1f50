// A client of the hand-off listener that misbehaves on purpose, to be run
// under another account (setpriv) or our own:
//
//   race PORT COUNT REQUEST   COUNT times: connect, send REQUEST and reset
//                             the connection at once; prints "sent=N"
//   idle PORT COUNT SECONDS   opens COUNT connections that send nothing,
//                             prints "opened=N", holds them SECONDS, then
//                             prints "closed=K" (those the server closed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int race(int port, int count, const std::string& request) {
  int sent = 0;
  for (int i = 0; i < count; i++) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) sent++;
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  std::printf("sent=%d\n", sent);
  return 0;
}

int idle(int port, int count, int seconds) {
  std::vector<pollfd> fds;
  for (int i = 0; i < count; i++) {
    int fd = connect_to(port);
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  std::printf("opened=%zu\n", fds.size());
  std::fflush(stdout);
  size_t closed = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (closed < fds.size() && std::chrono::steady_clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char c;
      if (::recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) {
        ::close(p.fd);
        p.fd = -1;
        closed++;
      }
    }
  }
  std::printf("closed=%zu\n", closed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "race") == 0) return race(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "idle") == 0) {
    return idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: race PORT COUNT REQUEST | idle PORT COUNT SECONDS\n");
  return 2;
}
