#include "sevenz/usable_cores.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/unpack_engine.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace tessary::install {
namespace {

// Restricts the whole process to its first allowed processor for the
// lifetime of the object, as `taskset -c N` or `start /affinity` would.
class one_processor {
public:
    one_processor() {
#ifdef _WIN32
        DWORD_PTR system = 0;
        ok_ = GetProcessAffinityMask(GetCurrentProcess(), &before_, &system) != 0 && before_ != 0 &&
              SetProcessAffinityMask(GetCurrentProcess(), before_ & (~before_ + 1)) != 0;
#else
        CPU_ZERO(&before_);
        if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
#endif
    }
    ~one_processor() {
        if (!ok_) return;
#ifdef _WIN32
        SetProcessAffinityMask(GetCurrentProcess(), before_);
#else
        sched_setaffinity(0, sizeof before_, &before_);
#endif
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
#ifdef _WIN32
    DWORD_PTR before_ = 0;
#else
    cpu_set_t before_;
#endif
};

TEST(usable_cores, follow_the_affinity_the_process_was_given) {
    const unsigned all = usable_cores();
    EXPECT_GE(all, 1u);
    {
        const one_processor pinned;
        ASSERT_TRUE(pinned.ok());
        EXPECT_EQ(usable_cores(), 1u);
        // The unpack step decodes on that many threads unless told otherwise.
        if (std::getenv("TESSARY_UNPACK_THREADS") == nullptr) {
            EXPECT_EQ(default_unpack_limits().threads, 1u);
        }
    }
    EXPECT_EQ(usable_cores(), all);
}

}  // namespace
}  // namespace tessary::install
