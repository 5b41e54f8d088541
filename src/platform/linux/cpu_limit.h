// How many processors a cgroup's CPU quota allows the process. Production reads
// /proc/self/cgroup and the mount at /sys/fs/cgroup; tests lay out a tree of their own.
#pragma once

namespace tarn::platform::linux_ {

// The quota divided by its period, rounded up, of the process's cgroup and every cgroup above
// it, the smallest: cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us` (under
// `cpu/` of the mount). 0 when no quota limits the process or nothing can be read.
unsigned cgroupCpuLimit(const char *cgroupFile, const char *mountRoot);

} // namespace tarn::platform::linux_
