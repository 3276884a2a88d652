#include "tree/temporary_journal.hpp"

#include <limits>
#include <set>
#include <string>
#include <utility>

#include "common/path_text.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// Records are a kind byte ('+' about to be created, '-' not created after
// all), the path relative to the tree in UTF-8, and a NUL, which no path
// holds. A record cut short by a crash has no NUL and is ignored: its file
// was never created.
constexpr char created = '+';
constexpr char retracted = '-';

std::filesystem::path from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

temporary_journal::temporary_journal(std::filesystem::path tree)
    : tree_(std::move(tree)), file_path_(temporary_journal_path(tree_)) {}

temporary_journal::~temporary_journal() { clear(); }

status temporary_journal::append(char kind, const std::vector<std::filesystem::path>& paths) {
    const auto failed = [&] { return fail("cannot write " + path_text(file_path_)); };
    if (!file_.is_open()) {
        (void)make_directories(file_path_.parent_path());
        // What a dead run left was removed when this run took the tree.
        if (create_file(file_path_, creation::truncate, file_)) return failed();
        if (flush_directory(file_path_.parent_path())) return failed();
    }
    std::string records;
    for (const std::filesystem::path& path : paths) {
        records += kind;
        records += path_text(path.lexically_relative(tree_));
        records += '\0';
    }
    if (file_.write(records.data(), records.size()) || file_.flush_to_disk()) return failed();
    return {};
}

status temporary_journal::record(const std::vector<std::filesystem::path>& paths) {
    return paths.empty() ? status{} : append(created, paths);
}

status temporary_journal::retract(const std::filesystem::path& path) { return append(retracted, {path}); }

void temporary_journal::clear() {
    if (!file_.is_open()) return;
    (void)file_.close();
    (void)remove_path(file_path_);
}

void remove_dead_run_temporaries(const std::filesystem::path& tree) {
    const std::filesystem::path file = temporary_journal_path(tree);
    path_kind kind = path_kind::none;
    if (link_status(file, kind) || kind == path_kind::none) return;
    if (kind == path_kind::file) {
        // No ceiling: a run of this installer wrote it. Unreadable, it is
        // taken as empty, like a record cut short.
        std::string text;
        (void)read_whole_file(file, std::numeric_limits<std::uint64_t>::max(), text);
        std::set<std::string> left;
        for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
            if (end == at) continue;
            std::string path = text.substr(at + 1, end - at - 1);
            if (text[at] == created) left.insert(std::move(path));
            if (text[at] == retracted) left.erase(path);
        }
        for (const std::string& text_path : left) {
            const std::filesystem::path relative = from_utf8(text_path);
            // Only what lies inside the tree, and only files: never a link
            // or a directory that came to stand there.
            if (relative.empty() || relative.is_absolute() || relative.has_root_name()) continue;
            bool climbs = false;
            for (const std::filesystem::path& part : relative) climbs = climbs || part == "..";
            if (climbs) continue;
            const std::filesystem::path path = tree / relative;
            path_kind what = path_kind::none;
            if (!link_status(path, what) && what == path_kind::file) (void)remove_path(path);
        }
    }
    (void)remove_path(file);
}

}  // namespace tessary::install
