// Map layouts shared by the kernel programs and the user-space reader.
#ifndef BROLT_TRAFFIC_COUNTER_H
#define BROLT_TRAFFIC_COUNTER_H

#include <linux/types.h>

#define TC_NAME_LEN 64
#define TC_MAX_PROCS 16384
#define TC_MAX_ORPHANS 16384

// One process: its id and the time it started (ns since boot), so a reused
// id is a different key.
struct tc_proc_key {
  __u32 tgid;
  __u32 pad;
  __u64 start_ns;
};

struct tc_proc_bytes {
  __u64 sent;
  __u64 received;
  char name[TC_NAME_LEN];  // the program's file name, empty when unknown
};

// Bytes of a socket without a known owner, with what identifies a server's
// accepted connection: its local port, to be matched to the listener.
struct tc_orphan {
  __u64 sent;
  __u64 received;
  __u32 local_port;
  __u32 protocol;
};

#endif
