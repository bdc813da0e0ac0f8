// SPDX-License-Identifier: GPL-2.0
/* Records, for every socket of the machine, the process that owns it, keyed by the socket's
 * cookie: the creator when it is created, the binder when it binds (listeners, servers), and
 * the process that connects or sends an addressed datagram (a socket inherited or passed on
 * belongs to whoever uses it). The entry goes when the socket is released. Attached to the
 * cgroup v2 root, so every process is seen. Every program lets the operation go on. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "SocketOwnerRecord.bpf.h"

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct varnel_socket_owner);
} socket_owners SEC(".maps");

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
    claim(bpf_get_socket_cookie(address));
    return 1;
}

SEC("cgroup/connect6")
int record_connector6(struct bpf_sock_addr* address) {
    claim(bpf_get_socket_cookie(address));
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
