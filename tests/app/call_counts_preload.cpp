// Preloaded into a program under test (Linux): counts the threads it
// creates and the flushes it asks of the disk, and writes the counts to the
// file TESSARY_CALL_COUNTS names when the program ends.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> threads{0};
std::atomic<long> file_flushes{0};    // fsync, fdatasync
std::atomic<long> volume_flushes{0};  // syncfs, sync

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct report_at_exit {
    ~report_at_exit() {
        const char* file = std::getenv("TESSARY_CALL_COUNTS");
        if (file == nullptr) return;
        if (std::FILE* out = std::fopen(file, "w")) {
            std::fprintf(out, "threads %ld\nfile_flushes %ld\nvolume_flushes %ld\n", threads.load(),
                         file_flushes.load(), volume_flushes.load());
            std::fclose(out);
        }
    }
} report;

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    static const auto real =
        next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    ++threads;
    return real(thread, attributes, start, argument);
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    ++file_flushes;
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    ++file_flushes;
    return real(fd);
}

int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    ++volume_flushes;
    return real(fd);
}

void sync() {
    static const auto real = next<void (*)()>("sync");
    ++volume_flushes;
    real();
}

}  // extern "C"
