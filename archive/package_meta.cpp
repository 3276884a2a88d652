/*
 * Reads metadata entries out of a cached archive and reports failures by throwing. read_meta_files
 * builds on read_meta_entry and hands the text to parse_file_list, turning a failed result into an
 * exception, so callers of either function need a handler.
 */
#include "archive/package_meta.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "sevenz/archive_reader.hpp"
#include "archive/file_list.hpp"
#include "common/file_system.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
std::string read_meta_entry(const std::filesystem::path& packages, std::string_view archive,
                            std::string_view entry) {
    result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) throw std::runtime_error(relative.error());
    const std::filesystem::path file = packages / *relative;
    path_kind kind = path_kind::none;
    // A status that cannot be determined is reported like an absent archive, before the reader is
    // asked to open anything.
    if (target_status(file, kind) || kind == path_kind::none) {
        throw std::runtime_error("archive not found: " + std::string(archive));
    }
    result<std::string> bytes = read_entry_from_file(file, entry);
    // The fallback text keeps the exception from carrying an empty message.
    if (!bytes) throw std::runtime_error(bytes.error().empty() ? "meta extract failed" : bytes.error());
    return std::move(bytes).value();
}

std::vector<std::string> read_meta_files(const std::filesystem::path& packages, std::string_view archive) {
    result<std::vector<std::string>> lines = parse_file_list(read_meta_entry(packages, archive, meta_files_name), archive);
    if (!lines) throw std::runtime_error(lines.error());
    return std::move(lines).value();
}

}  // namespace tessary::install
