#pragma once

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace varnel {

// A device number of the kernel's internal form (the minor number in the low 20 bits) in the
// form stat() gives.
inline uint64_t userDevice(uint64_t kernelDevice) {
    return makedev(static_cast<unsigned>(kernelDevice >> 20),
                   static_cast<unsigned>(kernelDevice & 0xFFFFF));
}

// A boot-based time in nanoseconds as /proc/PID/stat gives a start time: whole clock ticks.
inline uint64_t clockTicks(uint64_t nanoseconds) {
    static const uint64_t nanosecondsPerTick =
        1'000'000'000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    return nanoseconds / nanosecondsPerTick;
}

// An errno value, or libbpf's negated one, as text.
inline std::string errorText(int error) { return std::strerror(error < 0 ? -error : error); }

}  // namespace varnel
