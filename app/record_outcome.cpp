#include "app/record_outcome.hpp"

#include <iostream>

namespace tessary::install {

int write_records_and_report(const std::filesystem::path& tree, const installed_list& records,
                             bool step_ok, const std::string& step_error) {
    std::string write_error;
    const bool written = write_installed(tree, records, write_error);
    if (!step_ok) std::cerr << step_error << std::endl;
    if (!written) std::cerr << write_error << std::endl;
    return step_ok && written ? 0 : 1;
}

}  // namespace tessary::install
