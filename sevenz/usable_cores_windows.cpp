// Processors on Windows: the process's affinity mask. A process that spans
// several processor groups reports no mask; it runs on all of them.
#ifdef _WIN32

#include "sevenz/usable_cores.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace tessary::install {

unsigned usable_cores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    const unsigned all = std::max(std::thread::hardware_concurrency(), 1u);
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) return all;
    return std::clamp(static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process))), 1u, all);
}

}  // namespace tessary::install

#endif
