/* The values shared by the kernel programs (SocketOwner.bpf.c) and the loader
 * (SocketOwnerMap.cpp): the socket-owner record and the verdict cache's key. Ids are those of
 * the initial user namespace; the start time is the thread group leader's boot-based start in
 * nanoseconds; the executable's device is the kernel's internal dev_t (major << 20 | minor).
 * The includer provides __u8, __u16, __u32 and __u64. */
#pragma once

/* What a flow's decision depended on about the process, as the process connected: its
 * executable (the file, and the mount and name it was run through), its mount namespace (its
 * path may be named after it), its unit (the cgroup, whose oldest process is the responsible
 * application) and its effective uid. */
struct varnel_flow_subject {
    __u64 cgroup_id;
    __u64 exe_dev;
    __u64 exe_ino;
    __u64 exe_dentry; /* kernel addresses, held while the file runs: tell hard links and */
    __u64 exe_mount;  /* bind mounts of one file apart */
    __u32 mnt_ns;
    __u32 euid;
};

struct varnel_socket_owner {
    __u32 tgid;
    __u32 login_uid;
    __u32 uid;
    __u32 euid;
    __u32 gid;
    __u32 egid;
    __u32 session_id;
    __u32 connected; /* 1: `subject` was taken when the socket last connected */
    __u64 start_boottime_ns;
    __u64 exe_dev;
    __u64 exe_ino;
    struct varnel_flow_subject subject;
};

/* One outbound TCP connection's decision: who connects where, under which generation of the
 * rules, switches and options. The address is IPv6, an IPv4 one mapped (::ffff:a.b.c.d). */
struct varnel_verdict_key {
    __u64 generation;
    struct varnel_flow_subject subject;
    __u8 remote_address[16];
    __u16 remote_port; /* host order */
    __u8 protocol;
    __u8 padding[5];
};

/* An outbound TCP connection as its packets show it: the network namespace (its cookie), the
 * local and remote addresses (IPv6, an IPv4 one mapped) and ports (host order). */
struct varnel_connection_key {
    __u64 netns;
    __u8 local_address[16];
    __u8 remote_address[16];
    __u16 local_port;
    __u16 remote_port;
    __u32 padding;
};

/* The socket of a connection and its owner as the socket connected. */
struct varnel_connection {
    __u64 cookie;
    struct varnel_socket_owner owner;
};

enum {
    VARNEL_VERDICT_ALLOW = 1,
    VARNEL_VERDICT_BLOCK = 2,
};

/* Socket mark bits of a cached verdict: an allowed connection skips the queue, a blocked one
 * is rejected at once. A socket that carries a mark of anyone else's (a VPN's fwmark) is left
 * as it is, and its connections take the queue. */
#define VARNEL_MARK_ALLOW 0x00800000u
#define VARNEL_MARK_BLOCK 0x00200000u
#define VARNEL_MARK_MASK (VARNEL_MARK_ALLOW | VARNEL_MARK_BLOCK)
