/*
 * Installs a hook that answers matching file calls with an error, and puts the earlier hook back
 * on destruction.
 */
#include "tests/support/file_faults.hpp"

#include <utility>

namespace tessary::install::testing {

injected_fault::injected_fault(file_operation operation, int nth, std::errc error, std::filesystem::path only_path) {
    previous_ = set_file_fault_hook([this, operation, nth, error, only_path = std::move(only_path)](
                                        file_operation called, const std::filesystem::path& path) {
        if (called != operation || (!only_path.empty() && path != only_path)) return std::error_code{};
        // The count starts at 1, so nth 2 fails just the second matching call.
        return ++calls_ == nth || nth == every_call ? std::make_error_code(error) : std::error_code{};
    });
}

injected_fault::~injected_fault() { set_file_fault_hook(std::move(previous_)); }

}  // namespace tessary::install::testing
