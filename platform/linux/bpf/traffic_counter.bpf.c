// Kernel side of the per-process traffic capture. A socket is stamped with
// the process that created it (cgroup/sock_create); every packet a socket
// sends or receives (cgroup_skb egress/ingress) adds its payload bytes to
// that process's counters. Accepted sockets inherit the listener's stamp.
// Sockets that existed before the programs were attached have no stamp:
// their bytes are kept per socket cookie for user space to resolve.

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
struct task_struct {
  struct task_struct* group_leader;
  __u64 start_boottime;
  struct mm_struct* mm;
} __attribute__((preserve_access_index));

// Per socket: its owner, and for TCP the highest sequence number seen each
// way, so that a retransmitted or duplicated segment is not counted twice.
struct socket_state {
  struct tc_proc_key owner;
  __u32 tx_high;
  __u32 rx_high;
  __u8 has_owner;
  __u8 tx_seen;
  __u8 rx_seen;
};

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
  __type(key, int);
  __type(value, struct socket_state);
} socket_owner SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, TC_MAX_PROCS);
  __type(key, struct tc_proc_key);
  __type(value, struct tc_proc_bytes);
} proc_bytes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TC_MAX_ORPHANS);
  __type(key, __u64);
  __type(value, struct tc_orphan);
} orphan_bytes SEC(".maps");

SEC("cgroup/sock_create")
int stamp_socket(struct bpf_sock* sk) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct tc_proc_key key = {};
  key.tgid = bpf_get_current_pid_tgid() >> 32;
  key.start_ns = BPF_CORE_READ(task, group_leader, start_boottime);

  struct socket_state* state = bpf_sk_storage_get(&socket_owner, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (state) {
    state->owner = key;
    state->has_owner = 1;
  }

  if (!bpf_map_lookup_elem(&proc_bytes, &key)) {
    struct tc_proc_bytes fresh = {};
    const unsigned char* name = BPF_CORE_READ(task, mm, exe_file, f_path.dentry, d_name.name);
    if (name) bpf_probe_read_kernel_str(fresh.name, sizeof fresh.name, name);
    bpf_map_update_elem(&proc_bytes, &key, &fresh, BPF_NOEXIST);
  }
  return 1;
}

// Payload bytes of the packet: its length without the IP and TCP/UDP headers.
// The packet data starts at the network header in these programs.
// For TCP, *seq receives the segment's sequence number and *is_tcp is set.
static __always_inline __u64 payload_bytes(struct __sk_buff* skb, __u32* seq, int* is_tcp) {
  __u32 len = skb->len;
  __u32 l3 = 0;
  __u8 proto = 0;
  if (skb->protocol == bpf_htons(0x0800)) {
    __u8 vihl = 0;
    if (bpf_skb_load_bytes(skb, 0, &vihl, 1) || bpf_skb_load_bytes(skb, 9, &proto, 1)) return 0;
    l3 = (vihl & 0x0f) * 4;
  } else if (skb->protocol == bpf_htons(0x86DD)) {
    if (bpf_skb_load_bytes(skb, 6, &proto, 1)) return 0;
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
  __u32 l4 = 0;
  if (proto == 6) {
    __u8 off = 0;
    __u32 be_seq = 0;
    if (bpf_skb_load_bytes(skb, l3 + 12, &off, 1) || bpf_skb_load_bytes(skb, l3 + 4, &be_seq, 4)) return 0;
    l4 = (off >> 4) * 4;
    *seq = bpf_ntohl(be_seq);
    *is_tcp = 1;
  } else if (proto == 17) {
    l4 = 8;
  }
  return len > l3 + l4 ? len - l3 - l4 : 0;
}

// The part of a TCP segment beyond the highest sequence number seen so far.
// Segments of one socket can be seen on several CPUs at once and out of
// order: the mark only moves forward (compare-and-swap), and a segment past
// a gap counts the gap too, which its late filler then does not.
static __always_inline __u64 new_tcp_bytes(__u32 seq, __u64 bytes, __u32* high, __u8* seen) {
  __u32 end = seq + (__u32)bytes;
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
    if (__sync_val_compare_and_swap(high, mark, end) == mark) return (__u64)ahead;
  }
  return 0;
}

static __always_inline void count(struct __sk_buff* skb, int egress) {
  struct bpf_sock* sk = skb->sk;
  if (!sk) return;
  sk = bpf_sk_fullsock(sk);
  if (!sk) return;
  __u32 seq = 0;
  int is_tcp = 0;
  __u64 bytes = payload_bytes(skb, &seq, &is_tcp);
  if (!bytes) return;

  struct socket_state* state = bpf_sk_storage_get(&socket_owner, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (state && is_tcp) {
    if (egress)
      bytes = new_tcp_bytes(seq, bytes, &state->tx_high, &state->tx_seen);
    else
      bytes = new_tcp_bytes(seq, bytes, &state->rx_high, &state->rx_seen);
    if (!bytes) return;
  }

  if (state && state->has_owner) {
    struct tc_proc_key key = state->owner;
    struct tc_proc_bytes* v = bpf_map_lookup_elem(&proc_bytes, &key);
    if (!v) {
      // User space dropped the entry of a process it thought gone.
      struct tc_proc_bytes fresh = {};
      bpf_map_update_elem(&proc_bytes, &key, &fresh, BPF_NOEXIST);
      v = bpf_map_lookup_elem(&proc_bytes, &key);
      if (!v) return;
    }
    if (egress)
      __sync_fetch_and_add(&v->sent, bytes);
    else
      __sync_fetch_and_add(&v->received, bytes);
    return;
  }

  __u64 cookie = bpf_get_socket_cookie(skb);
  struct tc_orphan* c = bpf_map_lookup_elem(&orphan_bytes, &cookie);
  if (!c) {
    struct tc_orphan fresh = {};
    fresh.local_port = sk->src_port;
    fresh.protocol = sk->protocol;
    bpf_map_update_elem(&orphan_bytes, &cookie, &fresh, BPF_NOEXIST);
    c = bpf_map_lookup_elem(&orphan_bytes, &cookie);
    if (!c) return;
  }
  if (egress)
    __sync_fetch_and_add(&c->sent, bytes);
  else
    __sync_fetch_and_add(&c->received, bytes);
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

char LICENSE[] SEC("license") = "GPL";
