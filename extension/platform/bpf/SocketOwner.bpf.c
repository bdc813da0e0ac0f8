// SPDX-License-Identifier: GPL-2.0
/* Records, for every socket of the machine, the process that owns it, keyed by the socket's
 * cookie: the creator when it is created, the binder when it binds (listeners, servers), and
 * the process that connects or sends an addressed datagram (a socket inherited or passed on
 * belongs to whoever uses it). The entry goes when the socket is released. Attached to the
 * cgroup v2 root, so every process is seen. Every program lets the operation go on.
 *
 * The outbound TCP connections of the queued network namespace are recorded by their addresses
 * as well, as their first packet leaves, with the socket's cookie and its owner: the extension
 * finds a connection's owner from its packet's addresses in one lookup. That entry, too, goes
 * when the socket is released.
 *
 * It also answers outbound TCP connections of the filtered network namespace from the verdict
 * cache that the extension fills with its decisions: a cached allow marks the socket so that
 * its packets skip the queue, a cached block so that they are rejected at once. An entry
 * counts only under the current generation, which the extension moves on around every change
 * of what decides flows, and which moves on here when a responsible process of a cached entry
 * exits or runs another program. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "SocketOwnerRecord.bpf.h"

#define SOL_SOCKET 1
#define SO_MARK 36
#define AF_INET 2
#define AF_INET6 10

char LICENSE[] SEC("license") = "GPL";

/* Moved on by the extension (around changes) and by note_leader_gone. */
__u64 generation = 0;
/* The network namespace whose connections the cache answers (its cookie); 0: none. */
__u64 filtered_netns = 0;
/* The network namespace whose outbound TCP connections are recorded by address; 0: none. */
__u64 queued_netns = 0;

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct varnel_socket_owner);
} socket_owners SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct varnel_verdict_key);
    __type(value, __u32);
} verdicts SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct varnel_connection_key);
    __type(value, struct varnel_connection);
} connections SEC(".maps");

/* The key of each socket's entry in `connections`, by cookie, to remove it on release. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct varnel_connection_key);
} connection_keys SEC(".maps");

/* Responsible processes (tgid) that entries were decided with. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __u8);
} leaders SEC(".maps");

static __always_inline void describe_subject(struct task_struct* task,
                                             struct varnel_flow_subject* subject) {
    subject->cgroup_id = bpf_get_current_cgroup_id();
    subject->euid = BPF_CORE_READ(task, real_cred, euid.val);
    subject->mnt_ns = BPF_CORE_READ(task, nsproxy, mnt_ns, ns.inum);
    struct file* exe = BPF_CORE_READ(task, mm, exe_file);
    if (exe) {
        subject->exe_dev = BPF_CORE_READ(exe, f_inode, i_sb, s_dev);
        subject->exe_ino = BPF_CORE_READ(exe, f_inode, i_ino);
        subject->exe_dentry = (__u64)BPF_CORE_READ(exe, f_path.dentry);
        subject->exe_mount = (__u64)BPF_CORE_READ(exe, f_path.mnt);
    }
}

static __always_inline void describe_current(struct varnel_socket_owner* owner) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    __u64 pid_tgid = bpf_get_current_pid_tgid();

    owner->tgid = (__u32)(pid_tgid >> 32);
    owner->login_uid = BPF_CORE_READ(task, loginuid.val);
    owner->uid = BPF_CORE_READ(task, real_cred, uid.val);
    owner->euid = BPF_CORE_READ(task, real_cred, euid.val);
    owner->gid = BPF_CORE_READ(task, real_cred, gid.val);
    owner->egid = BPF_CORE_READ(task, real_cred, egid.val);
    struct pid* session = BPF_CORE_READ(task, signal, pids[PIDTYPE_SID]);
    owner->session_id = session ? BPF_CORE_READ(session, numbers[0].nr) : 0;
    owner->start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    struct file* exe = BPF_CORE_READ(task, mm, exe_file);
    if (exe) {
        owner->exe_dev = BPF_CORE_READ(exe, f_inode, i_sb, s_dev);
        owner->exe_ino = BPF_CORE_READ(exe, f_inode, i_ino);
    }
}

/* Makes the current process the socket's owner, unless it already is. */
static __always_inline void claim(__u64 cookie) {
    __u32 tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    struct varnel_socket_owner* known = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (known && known->tgid == tgid) return;
    struct varnel_socket_owner owner = {};
    describe_current(&owner);
    bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
}

/* An IPv4 address as the maps key it: mapped into IPv6 (::ffff:a.b.c.d). */
static __always_inline void map_ipv4(__u8* address, __u32 ip) {
    __builtin_memset(address, 0, 10);
    address[10] = 0xff;
    address[11] = 0xff;
    __builtin_memcpy(&address[12], &ip, sizeof ip);
}

/* Answers a connecting socket from the cache: sets the mark of its verdict, or clears ours on a
 * miss (a socket may connect again after a failed attempt). The subject recorded is the one
 * the key was made of, so that the extension keys its decision the same way. */
static __always_inline void connect_socket(struct bpf_sock_addr* address, const __u8* remote) {
    __u64 cookie = bpf_get_socket_cookie(address);
    struct varnel_socket_owner owner = {};
    describe_current(&owner);
    describe_subject((struct task_struct*)bpf_get_current_task(), &owner.subject);
    owner.connected = 1;
    /* The creator's entry is rewritten in place: no new entry for every connect. Nobody reads
     * it before the socket's first packet, which follows this program. */
    struct varnel_socket_owner* known = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (known && known->tgid == owner.tgid) {
        *known = owner;
    } else {
        bpf_map_update_elem(&socket_owners, &cookie, &owner, BPF_ANY);
    }

    if (filtered_netns == 0 || bpf_get_netns_cookie(address) != filtered_netns) return;
    if (address->type != SOCK_STREAM || address->protocol != IPPROTO_TCP) return;
    __u32 mark = 0;
    if (bpf_getsockopt(address, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return;
    if (mark & ~VARNEL_MARK_MASK) return;

    struct varnel_verdict_key key = {};
    key.generation = generation;
    key.subject = owner.subject;
    __builtin_memcpy(key.remote_address, remote, sizeof key.remote_address);
    key.remote_port = bpf_ntohs((__u16)address->user_port);
    key.protocol = IPPROTO_TCP;
    __u32* verdict = bpf_map_lookup_elem(&verdicts, &key);
    __u32 wanted = 0;
    if (verdict) wanted = *verdict == VARNEL_VERDICT_ALLOW ? VARNEL_MARK_ALLOW : VARNEL_MARK_BLOCK;
    if (wanted != mark) bpf_setsockopt(address, SOL_SOCKET, SO_MARK, &wanted, sizeof wanted);
}

SEC("cgroup/sock_create")
int record_creator(struct bpf_sock* sock) {
    claim(bpf_get_socket_cookie(sock));
    return 1;
}

SEC("cgroup/post_bind4")
int record_binder4(struct bpf_sock* sock) {
    claim(bpf_get_socket_cookie(sock));
    return 1;
}

SEC("cgroup/post_bind6")
int record_binder6(struct bpf_sock* sock) {
    claim(bpf_get_socket_cookie(sock));
    return 1;
}

SEC("cgroup/connect4")
int record_connector4(struct bpf_sock_addr* address) {
    __u8 remote[16];
    map_ipv4(remote, address->user_ip4);
    connect_socket(address, remote);
    return 1;
}

SEC("cgroup/connect6")
int record_connector6(struct bpf_sock_addr* address) {
    __u32 ip[4];
    ip[0] = address->user_ip6[0];
    ip[1] = address->user_ip6[1];
    ip[2] = address->user_ip6[2];
    ip[3] = address->user_ip6[3];
    connect_socket(address, (const __u8*)ip);
    return 1;
}

SEC("cgroup/sendmsg4")
int record_sender4(struct bpf_sock_addr* address) {
    claim(bpf_get_socket_cookie(address));
    return 1;
}

SEC("cgroup/sendmsg6")
int record_sender6(struct bpf_sock_addr* address) {
    claim(bpf_get_socket_cookie(address));
    return 1;
}

static __always_inline int same_key(const struct varnel_connection_key* a,
                                    const struct varnel_connection_key* b) {
    const __u64* x = (const __u64*)a;
    const __u64* y = (const __u64*)b;
#pragma unroll
    for (int i = 0; i < (int)(sizeof *a / sizeof *x); i++) {
        if (x[i] != y[i]) return 0;
    }
    return 1;
}

/* Removes the entry of `key` in `connections` when it is still socket `cookie`'s. */
static __always_inline void forget_connection(const struct varnel_connection_key* key,
                                              __u64 cookie) {
    struct varnel_connection* connection = bpf_map_lookup_elem(&connections, key);
    if (connection && connection->cookie == cookie) bpf_map_delete_elem(&connections, key);
}

/* Removes the connection entry of socket `cookie`, and its key, unless its key is `kept`. */
static __always_inline void forget_connection_of(__u64 cookie,
                                                 const struct varnel_connection_key* kept) {
    struct varnel_connection_key* key = bpf_map_lookup_elem(&connection_keys, &cookie);
    if (!key) return;
    /* Copied: the entry it points into may go first. */
    struct varnel_connection_key known = *key;
    if (kept && same_key(&known, kept)) return;
    bpf_map_delete_elem(&connection_keys, &cookie);
    forget_connection(&known, cookie);
}

/* Runs as a connecting TCP socket sends its first packet: its ports and addresses are set. An
 * IPv6 socket connecting to an IPv4 address has its IPv4 source only, at that point. A socket
 * that connects again (after a failed attempt, or after dissolving its connection) leaves its
 * earlier entry behind; a connection whose owner is not recorded (a kernel socket) removes any
 * entry its addresses had, so that nobody else's stands for it. */
SEC("sockops")
int record_connection(struct bpf_sock_ops* ops) {
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB || queued_netns == 0) return 1;
    if (bpf_get_netns_cookie(ops) != queued_netns) return 1;

    struct varnel_connection_key key = {};
    key.netns = queued_netns;
    if (ops->family == AF_INET) {
        map_ipv4(key.local_address, ops->local_ip4);
        map_ipv4(key.remote_address, ops->remote_ip4);
    } else if (ops->family == AF_INET6) {
        __u32 remote[4] = {ops->remote_ip6[0], ops->remote_ip6[1], ops->remote_ip6[2],
                           ops->remote_ip6[3]};
        if (remote[0] == 0 && remote[1] == 0 && remote[2] == bpf_htonl(0xffff)) {
            map_ipv4(key.local_address, ops->local_ip4);
        } else {
            __u32 local[4] = {ops->local_ip6[0], ops->local_ip6[1], ops->local_ip6[2],
                              ops->local_ip6[3]};
            __builtin_memcpy(key.local_address, local, sizeof local);
        }
        __builtin_memcpy(key.remote_address, remote, sizeof remote);
    } else {
        return 1;
    }
    key.local_port = (__u16)ops->local_port;
    key.remote_port = (__u16)bpf_ntohl(ops->remote_port);

    __u64 cookie = bpf_get_socket_cookie(ops);
    forget_connection_of(cookie, &key);
    struct varnel_socket_owner* owner = bpf_map_lookup_elem(&socket_owners, &cookie);
    if (!owner) {
        bpf_map_delete_elem(&connections, &key);
        return 1;
    }
    struct varnel_connection connection = {};
    connection.cookie = cookie;
    connection.owner = *owner;
    if (bpf_map_update_elem(&connections, &key, &connection, BPF_ANY) == 0) {
        bpf_map_update_elem(&connection_keys, &cookie, &key, BPF_ANY);
    }
    return 1;
}

SEC("cgroup/sock_release")
int forget_socket(struct bpf_sock* sock) {
    __u64 cookie = bpf_get_socket_cookie(sock);
    bpf_map_delete_elem(&socket_owners, &cookie);
    forget_connection_of(cookie, 0);
    return 1;
}

/* A responsible process that exits or runs another program: its unit's flows may now answer
 * to another application, so every entry goes stale. */
static __always_inline void note_leader_gone(__u32 tgid) {
    if (bpf_map_delete_elem(&leaders, &tgid) == 0) __sync_fetch_and_add(&generation, 1);
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(note_exit, struct task_struct* task) {
    if (task->pid == task->tgid) note_leader_gone((__u32)task->tgid);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(note_exec, struct task_struct* task) {
    note_leader_gone((__u32)task->tgid);
    return 0;
}
