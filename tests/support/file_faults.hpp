#pragma once
// Makes calls of the file seam fail while the owner lives: the nth call
// (counting from 1) of one operation, or every call, optionally only for one path.
#include <atomic>
#include <filesystem>
#include <system_error>

#include "common/file_system.hpp"

namespace tessary::install::testing {

class injected_fault {
public:
    static constexpr int every_call = 0;
    injected_fault(file_operation operation, int nth, std::errc error = std::errc::io_error,
                   std::filesystem::path only_path = {});
    ~injected_fault();
    injected_fault(const injected_fault&) = delete;
    injected_fault& operator=(const injected_fault&) = delete;

    // Calls of the operation seen so far, the failed one included.
    int calls() const { return calls_; }

private:
    file_fault_hook previous_;
    // Writes of a download are made on a thread of its own.
    std::atomic<int> calls_{0};
};

}  // namespace tessary::install::testing
