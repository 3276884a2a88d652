#include "app/apply_steps.hpp"

#include <exception>

#include "console/progress_display.hpp"
#include "index/local_index.hpp"

namespace tessary::install {
namespace {

template <class Batch>
uninstall_outcome remove_recording(const std::filesystem::path& tree, const Batch& batch, installed_list& records,
                                   uninstall_outcome (*remove)(const std::filesystem::path&, const Batch&,
                                                               installed_list*, bool, progress_observer&)) {
    progress_display line("Uninstall");
    try {
        return remove(tree, batch, &records, true, line);
    } catch (const std::exception&) {
        std::string ignored;  // the exception is what gets reported
        write_installed(tree, records, ignored);
        throw;
    }
}

}  // namespace

uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                   installed_list& records) {
    return remove_recording(tree, archives, records, &uninstall_archives);
}

uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   installed_list& records) {
    return remove_recording(tree, lists, records, &uninstall_listed);
}

namespace {

// With the digest the index gives it now.
void record_unpacked_archive(const std::string& archive, const repository_index& index, installed_list& records) {
    const repository_entry* entry = find_archive_by_path(index, archive);
    upsert_installed(records, archive, entry != nullptr ? entry->sha256.str() : std::string_view{});
}

unpack_outcome record_unpacked(const unpack_outcome& unpacked, const std::vector<std::string>& archives,
                               const repository_index& index, installed_list& records,
                               unfinished_record unfinished) {
    for (std::size_t i = 0; i < archives.size(); ++i) {
        if (i < unpacked.completed) {
            record_unpacked_archive(archives[i], index, records);
        } else if (unfinished == unfinished_record::forget) {
            erase_installed(records, archives[i]);
        }
    }
    return unpacked;
}

}  // namespace

unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const repository_index& index, installed_list& records,
                                 unfinished_record unfinished) {
    progress_display line("Unpack");
    return record_unpacked(unpack_archives(tree, archives, line), archives, index, records, unfinished);
}

unpack_outcome unpack_and_record(unpack_pipeline& pipeline, const std::vector<std::string>& archives,
                                 const repository_index& index, installed_list& records,
                                 unfinished_record unfinished) {
    progress_display line("Unpack");
    // On record as soon as it is written, though the line may show it later.
    const unpack_outcome unpacked =
        pipeline.write(line, [&](std::size_t i) { record_unpacked_archive(archives[i], index, records); });
    return record_unpacked(unpacked, archives, index, records, unfinished);
}

}  // namespace tessary::install
