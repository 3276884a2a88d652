/*
 * Reads published archives back from a repository directory. load_repository lists the archive
 * paths and loads each in turn: the path is checked, size and digest are taken from the file on
 * disk, and the four meta- entries are read out of it. Failures travel up as results with a
 * message, and the first one ends the whole load.
 */
#include "repo/package_archive.hpp"

#include <algorithm>
#include <system_error>

#include "sevenz/archive_reader.hpp"
#include "common/sha256.hpp"
#include "maplume/parse.hpp"
#include "tree/layout.hpp"

namespace tessary::install::repo {
namespace fs = std::filesystem;
namespace {

bool archive_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-' || c == '+';
}

template <class Record>
status read_meta_json(const fs::path& archive, const std::string& path, const char* entry,
                      Record& record) {
    // The entry's text is moved into the parser because the parsed values are views and need their
    // source text to stay with the record.
    auto bytes = read_entry_from_file(archive, entry);
    if (!bytes) return fail(path + ": " + bytes.error());
    if (!maplume::parse(std::move(bytes.value()), record))
        return fail(path + ": " + entry + " is not valid");
    return {};
}

}  // namespace

status check_archive_path(std::string_view path) {
    if (path.empty()) return fail("empty archive path");
    std::size_t start = 0;
    // The test is <= so that a trailing slash still yields a last, empty part and is refused: for
    // "a/" start becomes 2, equal to the size. For "a/b.7z" the parts are "a" and "b.7z", then
    // start is 7 and the loop ends. A leading slash fails at once with an empty first part.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." ||
            !std::all_of(part.begin(), part.end(), archive_name_char))
            return fail("unsafe archive path: " + std::string(path));
        start = end + 1;
    }
    return {};
}

result<std::unique_ptr<package_archive>> load_package_archive(const fs::path& repo_dir,
                                                              const std::string& path) {
    if (auto safe = check_archive_path(path); !safe) return fail(safe.error());
    const fs::path file = repo_dir / path;
    std::error_code ec;
    // With ec passed, a file that cannot be examined also counts as not found instead of throwing.
    if (!fs::is_regular_file(file, ec)) return fail("archive not found: " + path);

    auto archive = std::make_unique<package_archive>();
    archive->path = path;
    archive->size = fs::file_size(file, ec);
    if (ec) return fail("cannot read " + file.string());
    auto digest = sha256_file(file);
    if (!digest) return fail(digest.error());
    archive->sha256 = std::move(digest.value());

    if (auto s = read_meta_json(file, path, "meta-info.json", archive->info); !s) return fail(s.error());
    if (auto s = read_meta_json(file, path, "meta-deps.json", archive->deps); !s) return fail(s.error());
    if (auto s = read_meta_json(file, path, "meta-alldeps.json", archive->alldeps); !s)
        return fail(s.error());
    auto files = read_entry_from_file(file, "meta-files.txt");
    if (!files) return fail(path + ": " + files.error());
    const std::string_view text = *files;
    for (std::size_t pos = 0; pos < text.size();) {
        // A last line without a newline gives npos, which min turns into the end of the text.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        // The archive's own meta- entries are left out, so files holds payload paths only.
        if (!line.empty() && !line.starts_with("meta-")) archive->files.emplace_back(line);
        pos = end + 1;
    }
    if (archive->info.name.str().empty()) return fail(path + ": meta-info.json has no name");
    return archive;
}

result<std::vector<std::string>> list_repository_archives(const fs::path& repo_dir) {
    std::error_code ec;
    if (!fs::is_directory(repo_dir, ec)) return fail("not a directory: " + repo_dir.string());
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(repo_dir, ec), end;
    if (ec) return fail("cannot list " + repo_dir.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail("cannot list " + repo_dir.string() + ": " + ec.message());
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        if (!name.empty() && name[0] == '.') {
            // Skipping the entry alone would still descend into it; this keeps everything below a
            // dot directory out of the list.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || p.extension() != ".7z") continue;
        std::string relative = p.lexically_relative(repo_dir).generic_string();
        // The whole relative path is compared, so a file of the same name in a subdirectory is
        // still listed.
        if (relative == index_archive_name) continue;
        found.push_back(std::move(relative));
    }
    std::sort(found.begin(), found.end());
    return found;
}

const package_archive* repository_contents::find(std::string_view path) const {
    // The map's std::less<> allows lookup by string_view without building a string. The returned
    // pointer belongs to the map.
    auto it = archives.find(path);
    return it == archives.end() ? nullptr : it->second.get();
}

result<repository_contents> load_repository(const fs::path& repo_dir) {
    auto paths = list_repository_archives(repo_dir);
    if (!paths) return fail(paths.error());
    repository_contents contents;
    for (const auto& path : paths.value()) {
        auto archive = load_package_archive(repo_dir, path);
        if (!archive) return fail(archive.error());
        contents.archives.emplace(path, std::move(archive.value()));
    }
    return contents;
}

}  // namespace tessary::install::repo
