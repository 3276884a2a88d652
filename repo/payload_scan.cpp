/*
 * Walks a staging directory once and produces the sorted lists that packing and meta-files.txt are
 * built from. Each entry is checked for its name, its place in the tree and its file type as it is
 * met, and the first unacceptable one ends the scan. The check for names differing only in case
 * needs the complete lists, so it runs after the walk.
 */
#include "repo/payload_scan.hpp"

#include <algorithm>
#include <system_error>

#include "repo/case_clash.hpp"
#include "tree/reserved_entry.hpp"

namespace tessary::install::repo {
namespace fs = std::filesystem;
namespace {

bool plain_name(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        // char may be signed, which would make bytes from 0x80 up negative; as unsigned they fail
        // the upper limit. Space is allowed, DEL is not.
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '\\';
    });
}

// Packages are unpacked on Windows too, so the bookkeeping names are matched
// the way Windows resolves them, whatever the publishing host.
bool reserved_top_level(const std::string& name) {
    return name.rfind("meta-", 0) == 0 || is_reserved_entry(fs::path(name), name_matching::windows);
}

}  // namespace

result<payload_listing> scan_payload(const fs::path& staging) {
    std::error_code ec;
    // Does not follow links, so a staging path that is itself a symbolic link is refused.
    if (!fs::is_directory(fs::symlink_status(staging, ec)))
        return fail("not a directory: " + staging.string());

    payload_listing listing;
    std::vector<std::string> files, directories;
    fs::recursive_directory_iterator it(staging, ec), end;
    if (ec) return fail("cannot list " + staging.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail("cannot list " + staging.string() + ": " + ec.message());
        std::string relative = it->path().lexically_relative(staging).generic_string();
        std::string name = it->path().filename().string();
        if (!plain_name(name)) return fail("unsupported file name in payload: " + relative);
        if (it.depth() == 0) {
            if (reserved_top_level(name)) return fail("reserved name in payload: " + relative);
            listing.top_level.push_back(name);
        } else if (is_reserved_entry(fs::path(relative), name_matching::windows)) {
            // Below a top-level name that Windows drops ("..."): top-level there.
            return fail("reserved name in payload: " + relative);
        }
        // Examines the link rather than its target; otherwise a link to a regular file would pass
        // as a file.
        auto status = it->symlink_status(ec);
        if (fs::is_symlink(status)) return fail("symbolic link in payload: " + relative);
        if (fs::is_directory(status)) {
            directories.push_back(relative);
        } else if (fs::is_regular_file(status)) {
            files.push_back(relative);
        } else {
            return fail("not a regular file in payload: " + relative);
        }
    }
    if (listing.top_level.empty()) return fail("nothing to pack in " + staging.string());
    if (auto s = check_case_clash(files, directories, "payload paths differ only in case: "); !s)
        return fail(s.error());

    std::sort(listing.top_level.begin(), listing.top_level.end());
    std::sort(files.begin(), files.end());
    // Descending order puts a longer path before its own prefix: "a", "a/b", "a/b/c" become
    // "a/b/c", "a/b", "a".
    std::sort(directories.begin(), directories.end(), std::greater<>());
    // Copied before the next line moves files away.
    listing.files = files;
    listing.paths = std::move(files);
    listing.paths.insert(listing.paths.end(), directories.begin(), directories.end());
    return listing;
}

}  // namespace tessary::install::repo
