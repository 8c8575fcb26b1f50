// The system's sockets and the processes that hold them, for attributing
// sockets whose owner the capture did not see being created.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace brolt {

struct InetSocket {
  uint64_t cookie = 0;
  uint64_t inode = 0;
  uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  uint8_t state = 0;     // TCP state (10: listening)
  uint16_t local_port = 0;
  uint64_t netns = 0;  // inode of the socket's network namespace
};

// Every TCP and UDP socket over IPv4 and IPv6 of the calling thread's network
// namespace, from netlink socket diagnostics.
Result<std::vector<InetSocket>> dump_inet_sockets();

// The same over every network namespace a process is in: the caller's own,
// then each other one, entered from one of its processes (needs root). A
// namespace that cannot be entered is left out.
Result<std::vector<InetSocket>> dump_inet_sockets_all_namespaces();

// An IPv4 or IPv6 address as socket diagnostics give it (IPv4 in the first
// four bytes, network order).
struct InetAddress {
  uint8_t family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  bool operator==(const InetAddress&) const = default;
};

// A TCP socket's payload counters: bytes the peer acknowledged and bytes
// received, without the SYN and FINs, and the address of the peer.
struct TcpSocketBytes {
  uint64_t cookie = 0;
  uint64_t inode = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  InetAddress peer;
};

// The addresses of every interface of the calling thread's network namespace.
std::vector<InetAddress> own_addresses();

// Whether a connection to `peer` stays on the machine, over the loopback
// interface: a loopback address (127.0.0.0/8, ::1, also IPv4-mapped), the
// unspecified one, or one of the machine's `own` addresses.
bool stays_on_machine(const InetAddress& peer, const std::vector<InetAddress>& own);

// Every TCP socket over IPv4 and IPv6 with its counters.
Result<std::vector<TcpSocketBytes>> dump_tcp_bytes();

// Reads the socket diagnostics messages in `buf` (a dump's reply or a
// destroy notification) into `out`. False when the dump is complete.
bool parse_tcp_bytes(const char* buf, size_t len, std::vector<TcpSocketBytes>& out);

// Socket inode -> id of a process that holds it open, from /proc/*/fd.
std::unordered_map<uint64_t, uint32_t> socket_inode_owners();

}  // namespace brolt
