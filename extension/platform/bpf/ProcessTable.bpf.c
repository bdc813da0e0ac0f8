// SPDX-License-Identifier: GPL-2.0
/* Keeps a table of the machine's processes as the kernel sees them: each process by its id,
 * with its start time, its executable and its cgroup v2 directory. A process enters the table
 * when it is forked, is updated when it execs or moves to another cgroup, and leaves it when
 * its last thread exits; the processes that ran before the table was made are added once by
 * the task iterator. A process missing from the table is simply unknown to it (never "gone"):
 * the reader then asks /proc. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ProcessRecord.bpf.h"

char LICENSE[] SEC("license") = "GPL";

#define PF_EXITING 0x00000004
#define PF_KTHREAD 0x00200000

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, struct varnel_process);
} processes SEC(".maps");

/* Records the process of `task` (any of its threads) as it is now. Kernel threads have no
 * executable and are left out. */
static __always_inline void record(struct task_struct* task, __u64 flags) {
    if (BPF_CORE_READ(task, flags) & PF_KTHREAD) return;
    struct file* exe = BPF_CORE_READ(task, mm, exe_file);
    if (!exe) return;
    struct varnel_process process = {};
    __u32 tgid = BPF_CORE_READ(task, tgid);
    process.start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    process.exe_dev = BPF_CORE_READ(exe, f_inode, i_sb, s_dev);
    process.exe_ino = BPF_CORE_READ(exe, f_inode, i_ino);
    process.cgroup_id = BPF_CORE_READ(task, group_leader, cgroups, dfl_cgrp, kn, id);
    bpf_map_update_elem(&processes, &tgid, &process, flags);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(record_fork, struct task_struct* parent, struct task_struct* child) {
    /* A new thread joins a process already recorded. */
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;
    record(child, BPF_ANY);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(record_exec, struct task_struct* task) {
    record(task, BPF_ANY);
    return 0;
}

SEC("tp_btf/cgroup_attach_task")
int BPF_PROG(record_move, struct cgroup* destination, const char* path, struct task_struct* task) {
    record(task, BPF_ANY);
    return 0;
}

/* The thread group is dead once its live count reached zero, which happens before this
 * point of the exit of its last thread. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(forget_exit, struct task_struct* task) {
    if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
    __u32 tgid = BPF_CORE_READ(task, tgid);
    bpf_map_delete_elem(&processes, &tgid);
    return 0;
}

/* Run once at start, after the programs above are attached: adds the processes already running,
 * without overwriting what those programs recorded meanwhile. */
SEC("iter/task")
int add_running(struct bpf_iter__task* context) {
    struct task_struct* task = context->task;
    if (!task || task->pid != task->tgid || (task->flags & PF_EXITING)) return 0;
    record(task, BPF_NOEXIST);
    return 0;
}
