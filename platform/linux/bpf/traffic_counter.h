// Map layouts shared by the kernel programs and the user-space reader.
#ifndef BROLT_TRAFFIC_COUNTER_H
#define BROLT_TRAFFIC_COUNTER_H

#include <linux/types.h>

#define TC_NAME_LEN 64
// Processes with traffic alive at once; an exited process leaves the table
// as soon as the reader has taken its last counts.
#define TC_MAX_PROCS 65536
// Sockets that were open before the capture started, by cookie.
#define TC_MAX_KNOWN_SOCKETS 65536

// The owner recorded for traffic no process can be found for.
#define TC_SYSTEM_TGID 4

// One process: its id and the time it started, in clock ticks since boot as
// /proc/<pid>/stat gives it, so a reused id is a different key.
struct tc_proc_key {
  __u32 tgid;
  __u32 pad;
  __u64 start;
};

// Per CPU: bytes sent and received, and whether the process has ended (set
// by its last thread on the CPU it exits on).
struct tc_proc_bytes {
  __u64 sent;
  __u64 received;
  __u64 exited;
};

struct tc_proc_name {
  char name[TC_NAME_LEN];  // the program's file name
};

// Counts the reader logs: packets whose process could not get an entry
// (their bytes went to the system's entry instead).
enum tc_lost_slot { TC_LOST_PACKETS = 0, TC_LOST_BYTES = 1, TC_LOST_SLOTS = 2 };

#endif
