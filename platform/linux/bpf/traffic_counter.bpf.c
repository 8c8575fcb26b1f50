// Kernel side of the per-process traffic capture. A socket is stamped with
// the process that created it (cgroup/sock_create), and later with that
// process's slot in the counter arrays; every packet a socket sends or receives
// (cgroup_skb egress/ingress) adds its payload bytes to the slot's counters
// on the current CPU: one socket-storage lookup and two array lookups, no
// hash and no lock. A process gets its slot with its first payload byte, so
// one that only opens sockets, or talks only over loopback, takes none.
// Accepted sockets inherit the listener's stamp. A socket that was open
// before the programs were attached gets its owner on its first packet from
// the table user space filled at start, by the socket's cookie. A datagram
// the kernel drops after the ingress program counted it (its socket's
// receive queue is full) is counted again as dropped, so the process is
// charged only what reached its socket. When a process's last thread exits,
// its slot is marked so the reader can take the final counts and give the
// slot back; a socket that outlives its process, or whose process the
// reader took the slot back from while it was quiet, finds its slot gone
// and takes a new one with its next payload byte. Packets on the loopback
// interface never leave the machine and count for nothing: 127.0.0.0/8, ::1
// and the machine's own addresses all travel on it.

#include <linux/bpf.h>
#include <linux/types.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

#include "traffic_counter.h"

// Just the kernel fields we read; libbpf relocates them against the running
// kernel's own type information.
struct qstr {
  const unsigned char* name;
} __attribute__((preserve_access_index));
struct dentry {
  struct qstr d_name;
} __attribute__((preserve_access_index));
struct path {
  struct dentry* dentry;
} __attribute__((preserve_access_index));
struct file {
  struct path f_path;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file* exe_file;
} __attribute__((preserve_access_index));
struct signal_struct {
  struct {
    int counter;
  } live;
} __attribute__((preserve_access_index));
struct sk_buff {
  unsigned int len;
  int skb_iif;
} __attribute__((preserve_access_index));
struct sock;
struct task_struct {
  struct task_struct* group_leader;
  __u64 start_boottime;
  struct mm_struct* mm;
  struct signal_struct* signal;
} __attribute__((preserve_access_index));

// Nanoseconds per clock tick of /proc/<pid>/stat; set by the loader.
const volatile __u64 ns_per_tick = 10000000;
// Slots in the counter arrays; set by the loader.
const volatile __u32 slot_count = TC_MAX_PROCS;

// The next slot never handed out; slot 0 is the system's. Slots the reader
// has taken back wait in free_slots and go first.
__u32 next_fresh_slot = 1;

#define PROTO_TCP 6
#define PROTO_UDP 17

// The loopback interface has this index in every network namespace.
#define LOOPBACK_IFINDEX 1

// Per socket: its owner, the owner's program (given to the owner's slot
// when the socket makes one) and the owner's slot as it was last found, and
// for TCP the highest sequence number seen each way (so that a retransmitted
// or duplicated segment is not counted twice).
struct socket_state {
  struct tc_proc_key owner;
  __u32 slot;
  __u32 tx_high;
  __u32 rx_high;
  __u8 has_owner;
  __u8 tx_seen;
  __u8 rx_seen;
  struct tc_proc_name name;
};

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
  __type(key, int);
  __type(value, struct socket_state);
} socket_owner SEC(".maps");

// Process -> slot. The loader sizes these four to the slot count.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, TC_MAX_PROCS);
  __type(key, struct tc_proc_key);
  __type(value, __u32);
} proc_slots SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, TC_MAX_PROCS);
  __type(key, __u32);
  __type(value, struct tc_slot_info);
} slot_info SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, TC_MAX_PROCS);
  __type(key, __u32);
  __type(value, struct tc_slot_bytes);
} slot_bytes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_STACK);
  __uint(max_entries, TC_MAX_PROCS);
  __type(value, __u32);
} free_slots SEC(".maps");

// The program of each process with a slot, recorded with the slot; the
// reader removes it with the slot.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, TC_MAX_PROCS);
  __type(key, struct tc_proc_key);
  __type(value, struct tc_proc_name);
} proc_names SEC(".maps");

// Filled by user space before the counting programs attach.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, TC_MAX_KNOWN_SOCKETS);
  __type(key, __u64);
  __type(value, struct tc_proc_key);
} known_sockets SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, TC_LOST_SLOTS);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

static __always_inline void current_key(struct tc_proc_key* key, struct task_struct* task) {
  key->tgid = bpf_get_current_pid_tgid() >> 32;
  key->pad = 0;
  key->start = BPF_CORE_READ(task, group_leader, start_boottime) / ns_per_tick;
}

static __always_inline int holds(const struct tc_slot_info* info, const struct tc_proc_key* owner) {
  return info->owner.tgid == owner->tgid && info->owner.start == owner->start;
}

// The slot of a process, made when it has none: at its first payload byte,
// and again once the reader has taken its slot back. With every slot taken
// the system's slot stands in.
static __noinline __u32 slot_of(const struct tc_proc_key* owner, const struct tc_proc_name* name) {
  __u32* found = bpf_map_lookup_elem(&proc_slots, owner);
  if (found) return *found;
  __u32 slot;
  if (bpf_map_pop_elem(&free_slots, &slot) != 0) {
    if (next_fresh_slot >= slot_count) return TC_SYSTEM_SLOT;
    slot = __sync_fetch_and_add(&next_fresh_slot, 1);
    if (slot >= slot_count) return TC_SYSTEM_SLOT;
  }
  struct tc_slot_info* info = bpf_map_lookup_elem(&slot_info, &slot);
  if (!info) return TC_SYSTEM_SLOT;
  info->exited = 0;
  info->owner.start = owner->start;
  info->owner.pad = 0;
  info->owner.tgid = owner->tgid;
  if (bpf_map_update_elem(&proc_slots, owner, &slot, BPF_NOEXIST) != 0) {
    // Another CPU made this process's slot first: give this one back.
    info->owner.tgid = 0;
    bpf_map_push_elem(&free_slots, &slot, 0);
    found = bpf_map_lookup_elem(&proc_slots, owner);
    return found ? *found : TC_SYSTEM_SLOT;
  }
  if (name->name[0]) bpf_map_update_elem(&proc_names, owner, name, BPF_ANY);
  return slot;
}

SEC("cgroup/sock_create")
int stamp_socket(struct bpf_sock* sk) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct tc_proc_key key;
  current_key(&key, task);

  struct socket_state* state = bpf_sk_storage_get(&socket_owner, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!state) return 1;
  state->owner = key;
  state->slot = TC_SYSTEM_SLOT;  // none yet: the first payload byte makes it
  state->has_owner = 1;
  const unsigned char* name = BPF_CORE_READ(task, mm, exe_file, f_path.dentry, d_name.name);
  if (name) bpf_probe_read_kernel_str(state->name.name, sizeof state->name.name, name);
  return 1;
}

// The last thread of a process is leaving: mark its slot so the reader
// takes the final counts and gives the slot back.
SEC("raw_tracepoint/sched_process_exit")
int note_exit(void* ctx) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  struct tc_proc_key key;
  current_key(&key, task);
  __u32* slot = bpf_map_lookup_elem(&proc_slots, &key);
  if (!slot) return 0;  // never made a socket
  struct tc_slot_info* info = bpf_map_lookup_elem(&slot_info, slot);
  if (info && holds(info, &key)) info->exited = 1;
  return 0;
}

// Payload bytes of the packet: its length without the IP and TCP/UDP headers.
// The packet data starts at the network header in these programs; the
// headers are read in place, and through the helper only when they are not
// in the packet's linear part. *proto receives the transport protocol, and
// for TCP *seq the sequence number.
static __always_inline __u32 payload_bytes(struct __sk_buff* skb, __u32* seq, __u8* transport) {
  __u8 hdr[60];
  const __u8* data = (const __u8*)(long)skb->data;
  const __u8* end = (const __u8*)(long)skb->data_end;
  __u32 len = skb->len;
  __u32 l3;
  __u8 proto;

  if (skb->protocol == bpf_htons(0x0800)) {
    if (data + 20 > end) {
      if (bpf_skb_load_bytes(skb, 0, hdr, 20)) return 0;
      data = hdr;
    }
    l3 = (data[0] & 0x0f) * 4;
    proto = data[9];
  } else if (skb->protocol == bpf_htons(0x86DD)) {
    if (data + 40 > end) {
      if (bpf_skb_load_bytes(skb, 0, hdr, 40)) return 0;
      data = hdr;
    }
    proto = data[6];
    l3 = 40;
    // Extension headers (hop-by-hop carries the jumbo length of big TCP
    // packets), routing, destination options, fragment.
#pragma unroll
    for (int i = 0; i < 4; i++) {
      if (proto != 0 && proto != 43 && proto != 60 && proto != 44) break;
      __u8 ext[2] = {};
      if (bpf_skb_load_bytes(skb, l3, ext, 2)) return 0;
      l3 += proto == 44 ? 8 : (ext[1] + 1) * 8;
      proto = ext[0];
    }
  } else {
    return 0;
  }

  __u32 l4;
  if (proto == 17) {
    l4 = 8;
  } else if (proto == 6) {
    __u8 t[16];
    const __u8* tcp = t;
    const __u8* in_place = (const __u8*)(long)skb->data + (l3 & 0x7f);
    if (l3 < 0x80 && in_place + 16 <= end)
      tcp = in_place;
    else if (bpf_skb_load_bytes(skb, l3, t, 16))
      return 0;
    l4 = (tcp[12] >> 4) * 4;
    *seq = ((__u32)tcp[4] << 24) | ((__u32)tcp[5] << 16) | ((__u32)tcp[6] << 8) | tcp[7];
  } else {
    l4 = 0;
  }
  *transport = proto;
  return len > l3 + l4 ? len - l3 - l4 : 0;
}

// The part of a TCP segment beyond the highest sequence number seen so far.
// Segments of one socket can be seen on several CPUs at once and out of
// order: the mark only moves forward (compare-and-swap), and a segment past
// a gap counts the gap too, which its late filler then does not.
static __always_inline __u32 new_tcp_bytes(__u32 seq, __u32 bytes, __u32* high, __u8* seen) {
  __u32 end = seq + bytes;
  if (!*seen) {
    *seen = 1;
    *high = end;
    return bytes;
  }
#pragma unroll
  for (int i = 0; i < 8; i++) {
    __u32 mark = *(volatile __u32*)high;
    __s32 ahead = (__s32)(end - mark);
    if (ahead <= 0) return 0;
    if (__sync_val_compare_and_swap(high, mark, end) == mark) return (__u32)ahead;
  }
  return 0;
}

// A socket from before the capture: its owner comes from the table user space
// filled at start; one it does not know is the system's.
static __always_inline struct socket_state* adopt(struct __sk_buff* skb, struct bpf_sock* sk) {
  struct socket_state* state = bpf_sk_storage_get(&socket_owner, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!state || state->has_owner) return state;
  __u64 cookie = bpf_get_socket_cookie(skb);
  struct tc_proc_key* owner = bpf_map_lookup_elem(&known_sockets, &cookie);
  if (owner) {
    state->owner = *owner;
  } else {
    state->owner.tgid = TC_SYSTEM_TGID;
    state->owner.start = 0;
  }
  state->slot = TC_SYSTEM_SLOT;
  state->has_owner = 1;
  return state;
}

static __always_inline void add_lost(__u32 slot, __u64 n) {
  __u64* v = bpf_map_lookup_elem(&lost, &slot);
  if (v) __sync_fetch_and_add(v, n);
}

// Whether the packet travels on the loopback interface: the route's device
// on the way out, the device it arrived on on the way in (the same field the
// drop notice reads).
static __always_inline int on_loopback(const struct __sk_buff* skb, int egress) {
  return (egress ? skb->ifindex : skb->ingress_ifindex) == LOOPBACK_IFINDEX;
}

static __always_inline void count(struct __sk_buff* skb, int egress) {
  if (on_loopback(skb, egress)) return;
  struct bpf_sock* sk = skb->sk;
  if (!sk) return;
  struct socket_state* state = bpf_sk_storage_get(&socket_owner, sk, 0, 0);
  if (!state || !state->has_owner) {
    state = adopt(skb, sk);
    if (!state) return;
  }

  // Bare acknowledgements and the closing handshake of a socket that
  // outlives its process carry nothing: they must not take a slot.
  __u32 seq = 0;
  __u8 transport = 0;
  __u32 bytes = payload_bytes(skb, &seq, &transport);
  if (!bytes) return;
  if (transport == PROTO_TCP) {
    if (egress)
      bytes = new_tcp_bytes(seq, bytes, &state->tx_high, &state->tx_seen);
    else
      bytes = new_tcp_bytes(seq, bytes, &state->rx_high, &state->rx_seen);
    if (!bytes) return;
  }

  __u32 slot = state->slot;
  struct tc_slot_info* info = bpf_map_lookup_elem(&slot_info, &slot);
  if (!info) return;
  int overflow = 0;
  if (!holds(info, &state->owner)) {
    // None yet, the reader took it back (the process has ended or was
    // quiet), or there was none free.
    slot = slot_of(&state->owner, &state->name);
    state->slot = slot;
    overflow = slot == TC_SYSTEM_SLOT && state->owner.tgid != TC_SYSTEM_TGID;
  }
  struct tc_slot_bytes* counters = bpf_map_lookup_elem(&slot_bytes, &slot);
  if (!counters) return;
  if (overflow) {
    add_lost(TC_LOST_PACKETS, 1);
    add_lost(TC_LOST_BYTES, bytes);
  }
  if (!egress)
    counters->received += bytes;  // softirqs are off: nothing nests here
  else if (transport == PROTO_UDP)
    counters->sent_dgram += bytes;  // only from the sending call
  else
    __sync_fetch_and_add(&counters->sent_stream, bytes);  // TCP also sends from softirq
}

SEC("cgroup_skb/egress")
int count_egress(struct __sk_buff* skb) {
  count(skb, 1);
  return 1;
}

SEC("cgroup_skb/ingress")
int count_ingress(struct __sk_buff* skb) {
  count(skb, 0);
  return 1;
}

// A datagram counted on its way in that the kernel then dropped because its
// socket's receive queue was full: the program never gets it. The UDP header
// is already off, so the length is the payload the ingress program counted.
// One that came over loopback was never counted. The receive path reuses the
// packet's device pointer by now; its arrival interface stays.
SEC("tp_btf/udp_fail_queue_rcv_skb")
int uncount_dropped(__u64* ctx) {
  struct sock* sk = (struct sock*)ctx[1];
  struct sk_buff* skb = (struct sk_buff*)ctx[2];
  if (!sk || !skb || skb->skb_iif == LOOPBACK_IFINDEX) return 0;
  struct socket_state* state = bpf_sk_storage_get(&socket_owner, sk, 0, 0);
  if (!state || !state->has_owner) return 0;
  __u32 slot = state->slot;
  struct tc_slot_info* info = bpf_map_lookup_elem(&slot_info, &slot);
  if (!info || !holds(info, &state->owner)) return 0;
  struct tc_slot_bytes* counters = bpf_map_lookup_elem(&slot_bytes, &slot);
  if (counters) counters->dropped += skb->len;
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
