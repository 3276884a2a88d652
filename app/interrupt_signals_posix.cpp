// POSIX: SIGINT and SIGTERM are blocked in every thread and taken by one
// thread of their own, so the tidying runs as ordinary code, never inside a
// signal handler, while the run's thread stays where it was.
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "app/interrupt_signals.hpp"
#include "common/interrupted_run.hpp"

namespace tessary::install {

void route_interruptions() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads started later (the resolver's) inherit the mask.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread([signals] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        end_interrupted_run();
    }).detach();
}

}  // namespace tessary::install
#endif
