// list: the archives installed in the tree, or the catalogue its index offers.
#include <iostream>

#include "app/install_engine.hpp"
#include "app/list_format.hpp"
#include "common/terminal_safe.hpp"
#include "console/terminal.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {
namespace {

int list_installed(const std::filesystem::path& tree) {
    // Recorded paths came from the index.
    for (const installed_record& record : read_installed(tree)) std::cout << terminal_safe(record.path) << std::endl;
    return 0;
}

}  // namespace

int install_engine::list() {
    if (!is_set(options.available)) return list_installed(tree);

    const result<repository_index> index = load_index();
    if (!index) {
        std::cerr << index.error() << std::endl;
        return 1;
    }
    const list_columns columns = measure_columns(*index);
    const std::size_t width = description_width(terminal::output_width(), columns.indent());
    std::cout << format_row(header_row(), columns, width);
    for (const repository_entry& entry : index->archives) std::cout << format_row(row_of(entry), columns, width);
    std::cout << std::flush;
    return 0;
}

}  // namespace tessary::install
