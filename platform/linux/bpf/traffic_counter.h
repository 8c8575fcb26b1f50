// Map layouts shared by the kernel programs and the user-space reader.
#ifndef BROLT_TRAFFIC_COUNTER_H
#define BROLT_TRAFFIC_COUNTER_H

#include <linux/types.h>

#define TC_NAME_LEN 64
// Processes with traffic at once (each has a slot in the counter arrays).
// An exited process gives its slot back as soon as the reader has taken its
// last counts, a quiet one once it has been quiet for a while (at once when
// the table is full), and takes a new one with its next byte.
#define TC_MAX_PROCS 4096
// Sockets that were open before the capture started, by cookie.
#define TC_MAX_KNOWN_SOCKETS 65536

// The owner recorded for traffic no process can be found for, and its slot.
#define TC_SYSTEM_TGID 4
#define TC_SYSTEM_SLOT 0

// One process: its id and the time it started, in clock ticks since boot as
// /proc/<pid>/stat gives it, so a reused id is a different key.
struct tc_proc_key {
  __u32 tgid;
  __u32 pad;
  __u64 start;
};

// Who holds a slot (tgid 0: nobody), and whether that process has ended
// (set by its last thread).
struct tc_slot_info {
  struct tc_proc_key owner;
  __u32 exited;
  __u32 pad;
};

// Per CPU and slot, in payload bytes. Each field has one kind of writer on
// a CPU, so a plain add is not torn by a nested one: UDP sends (only from
// the sending call), receives and the datagrams the kernel then dropped for
// a full receive queue (both with softirqs off). TCP and other sends also
// come from softirq and are added atomically. Received = received - dropped.
struct tc_slot_bytes {
  __u64 sent_stream;
  __u64 sent_dgram;
  __u64 received;
  __u64 dropped;
};

struct tc_proc_name {
  char name[TC_NAME_LEN];  // the program's file name
};

// Counts the reader logs: packets whose process could not get a slot
// (their bytes went to the system's slot instead).
enum tc_lost_slot { TC_LOST_PACKETS = 0, TC_LOST_BYTES = 1, TC_LOST_SLOTS = 2 };

#endif
