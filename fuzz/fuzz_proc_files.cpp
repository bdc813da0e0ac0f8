// Bytes as what a process can put into /proc files: its name inside /proc/PID/stat, where no
// name may change the fields read after it, and a mountinfo text (mount points are chosen by
// whoever mounts), parsed with at most one entry per line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/process/MountInfo.h"
#include "platform/process/ProcStat.h"

using namespace varnel;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);

    std::optional<ProcStat> stat = parseProcStat(
        "4242 (" + bytes +
        ") S 1 4000 4100 34816 4200 4194560 500 0 0 0 1 2 0 0 20 0 1 0 987654 9000000 300 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    require(stat.has_value(), "a stat line with any name is parsed");
    require(stat->session == 4100 && stat->startTime == 987654,
            "the name does not change the fields after it");

    size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    require(parseMountInfo(bytes).size() <= lines, "at most one mount entry per line");
    return 0;
}
