/* The value of the process map, shared by the kernel program (ProcessTable.bpf.c) and the
 * loader (ProcessTableMap.cpp), keyed by the process id (tgid) of the initial pid namespace.
 * The start time is the thread group leader's boot-based start in nanoseconds; the executable's
 * device is the kernel's internal dev_t (major << 20 | minor); the cgroup is the id of the
 * process's cgroup v2 directory (its inode number). The includer provides __u64. */
#pragma once

struct varnel_process {
    __u64 start_boottime_ns;
    __u64 exe_dev;
    __u64 exe_ino;
    __u64 cgroup_id;
};
