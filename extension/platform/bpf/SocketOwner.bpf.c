// SPDX-License-Identifier: GPL-2.0
/* Records, for every socket of the machine, the process that owns it, keyed by the socket's
 * cookie: the creator when it is created, the binder when it binds (listeners, servers), and
 * the process that connects or sends an addressed datagram (a socket inherited or passed on
 * belongs to whoever uses it). The entry goes when the socket is released. Attached to the
 * cgroup v2 root, so every process is seen. Every program lets the operation go on.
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

char LICENSE[] SEC("license") = "GPL";

/* Moved on by the extension (around changes) and by note_leader_gone. */
__u64 generation = 0;
/* The network namespace whose connections the cache answers (its cookie); 0: none. */
__u64 filtered_netns = 0;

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
    __u8 remote[16] = {};
    remote[10] = 0xff;
    remote[11] = 0xff;
    __u32 ip = address->user_ip4;
    __builtin_memcpy(&remote[12], &ip, sizeof ip);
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

SEC("cgroup/sock_release")
int forget_socket(struct bpf_sock* sock) {
    __u64 cookie = bpf_get_socket_cookie(sock);
    bpf_map_delete_elem(&socket_owners, &cookie);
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
