/*
 * Writes the records before looking at the step's result, so once_written can run after a failed
 * step too, and the step's error is printed ahead of the write's even though it is reported later.
 */
#include "app/record_outcome.hpp"

#include <iostream>

#include "common/terminal_safe.hpp"

namespace tessary::install {

int write_records_and_report(tree_records& records, bool step_ok, const std::string& step_error,
                             const std::function<void()>& once_written) {
    std::string write_error;
    const bool written = records.write(write_error);
    if (written && once_written) once_written();
    // Step errors may carry names from the index.
    if (!step_ok) std::cerr << terminal_safe(step_error) << std::endl;
    if (!written) std::cerr << write_error << std::endl;
    return step_ok && written ? 0 : 1;
}

}  // namespace tessary::install
