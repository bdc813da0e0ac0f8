/* The value of the socket-owner map, shared by the kernel program (SocketOwner.bpf.c) and the
 * loader (SocketOwnerMap.cpp). Ids are those of the initial user namespace; the start time is
 * the thread group leader's boot-based start in nanoseconds; the executable's device is the
 * kernel's internal dev_t (major << 20 | minor). The includer provides __u32 and __u64. */
#pragma once

struct varnel_socket_owner {
    __u32 tgid;
    __u32 login_uid;
    __u32 uid;
    __u32 euid;
    __u32 gid;
    __u32 egid;
    __u32 session_id;
    __u32 padding;
    __u64 start_boottime_ns;
    __u64 exe_dev;
    __u64 exe_ino;
};
