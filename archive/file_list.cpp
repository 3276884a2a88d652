/*
 * Parses the list of files an archive installs, stores a copy of it in the tree, and later reads
 * it back for the installed release. On keeping, the text comes from the cached archive, an open
 * reader or the caller, and all three routes meet in keep_list_text, which parses before it
 * writes. On reading back, installed_file_list prefers the stored copy and turns to the cached
 * archive only when that copy cannot be read. The stored copy is the raw text, so it passes
 * through parse_file_list again, under the limits of that later call.
 */
#include "archive/file_list.hpp"

#include <cctype>
#include <exception>
#include <system_error>

#include "sevenz/open_archive.hpp"
#include "archive/package_meta.hpp"
#include "common/file_system.hpp"
#include "common/path_parts.hpp"
#include "common/sha256.hpp"
#include "common/staged_file.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// count as below 0x20. Tab and carriage return do count, so a list with CRLF line ends is refused
// at its first line.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// The archive name goes through cache_relative_path first, so a name refused there yields its
// error and no path in the tree.
result<std::filesystem::path> kept_path(const std::filesystem::path& tree, std::string_view archive) {
    result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return relative;
    return kept_file_list_path(tree, *relative);
}

// Hex digits match in either letter case. Equal lengths are settled first, so the loop can index
// both views by one counter.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

error_text invalid_list(std::string_view archive, const std::string& why) {
    return fail("invalid file list in " + std::string(archive) + ": " + why);
}

error_text too_large(std::string_view archive, const file_list_limits& limits) {
    return invalid_list(archive, "larger than " + std::to_string(limits.max_bytes) + " bytes");
}

}  // namespace

result<std::vector<std::string>> parse_file_list(std::string_view text, std::string_view archive,
                                                 const file_list_limits& limits, name_matching matching) {
    const auto invalid = [&](const std::string& why) { return invalid_list(archive, why); };
    if (text.size() > limits.max_bytes) return too_large(archive, limits);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    std::size_t number = 0;
    // A final newline adds no line: "a\nb\n" gives two, while "a\n\nb" counts three and keeps two.
    // Without a final newline, pos ends one past the size, which also ends the loop.
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before empty and "meta-" lines are skipped, so the ceiling bounds the lines
        // examined and not just those returned. Numbers in the messages start at 1.
        if (++number > limits.max_lines) return invalid("more than " + std::to_string(limits.max_lines) + " lines");
        for (char c : line) {
            if (is_control(c)) return invalid("control character in line " + std::to_string(number));
        }
        if (matching == name_matching::windows) {
            if (line.find(':') != std::string_view::npos) return invalid("colon in line " + std::to_string(number));
            for (const std::string_view part : split_path(line)) {
                if (is_windows_device_name(part)) return invalid("device name in line " + std::to_string(number));
            }
        }
        // Comes after the checks, so a control byte in a skipped "meta-" line still invalidates
        // the whole list. Only the start of the line is compared: "bin/meta-x" stays.
        if (line.empty() || line.starts_with("meta-")) continue;
        lines.emplace_back(line);
    }
    return lines;
}

namespace {

// Keeps `read`, the archive's list; no list (or one that cannot be read) drops
// the one kept before, since a list of an earlier release must not stand in for it.
result<std::vector<std::string>> keep_list_text(const std::filesystem::path& tree, std::string_view archive,
                                                const result<std::string>& read, const file_list_limits& limits) {
    // Resolved before `read` is looked at, so a refused archive name is an error even when there
    // is no list to keep.
    const result<std::filesystem::path> kept = kept_path(tree, archive);
    if (!kept) return fail(kept.error());
    if (!read) {
        drop_kept_file_list(tree, archive);
        return std::vector<std::string>{};
    }
    const std::string& text = *read;
    // An invalid list returns here, before anything is written, and leaves a list kept earlier as
    // it was.
    result<std::vector<std::string>> parsed = parse_file_list(text, archive, limits);
    if (!parsed) return parsed;

    (void)make_directories(kept->parent_path());  // a failure shows when the list is written
    // A new list is needed only once a record names the archive, and the
    // payload's flush before that covers it; one that replaces a list a
    // record may already rely on is made durable at once.
    path_kind before = path_kind::none;
    (void)link_status(*kept, before);
    // The suffix is appended to a copy of the path, so `*kept` still names the final file. The
    // temporary lies in the same directory.
    staged_file file(*kept, std::filesystem::path(*kept) += ".tmp", when_interrupted::remove,
                     before == path_kind::none ? durability::with_payload : durability::flushed);
    // Each call gives a true value on failure, so commit is reached only after the whole text has
    // been written.
    if (file.open() || file.write(text) || file.commit()) return fail("cannot write " + path_text(*kept));
    return parsed;
}

status kept(const result<std::vector<std::string>>& lines) {
    if (!lines) return fail(lines.error());
    return {};
}

}  // namespace

status keep_file_list(const std::filesystem::path& tree, std::string_view archive, const file_list_limits& limits) {
    // read_meta_entry reports by throwing, so the exception is turned into a failed result here.
    // keep_list_text takes such a result as "no list": even a missing archive ends in success,
    // with the earlier list dropped.
    result<std::string> text = fail("");
    try {
        text = read_meta_entry(package_cache_path(tree), archive, meta_files_name);
    } catch (const std::exception& e) {
        text = fail(e.what());
    }
    return kept(keep_list_text(tree, archive, text, limits));
}

status keep_file_list(const std::filesystem::path& tree, std::string_view archive, archive_reader& reader,
                      const file_list_limits& limits) {
    return kept(keep_list_text(tree, archive, read_entry(reader, meta_files_name), limits));
}

result<std::vector<std::string>> keep_file_list_text(const std::filesystem::path& tree, std::string_view archive,
                                                     const result<std::string>& list,
                                                     const file_list_limits& limits) {
    return keep_list_text(tree, archive, list, limits);
}

// Best effort: a refused name or a failed removal is not reported to the caller.
void drop_kept_file_list(const std::filesystem::path& tree, std::string_view archive) {
    const result<std::filesystem::path> kept = kept_path(tree, archive);
    if (!kept) return;
    (void)remove_path(*kept);
    // Directories left empty go too, up to the lists' own; a tree with
    // nothing installed keeps no trace of them.
    const std::filesystem::path lists = tree / file_lists_name;
    // Comparing lengths is enough because each step only shortens a path that starts below
    // `lists`. If `lists` were "t/l", a list in "t/l/a/b" would try "t/l/a/b", "t/l/a" and "t/l"
    // itself, then stop at the shorter "t".
    for (std::filesystem::path dir = kept->parent_path(); dir.native().size() >= lists.native().size();
         dir = dir.parent_path()) {
        path_kind kind = path_kind::none;
        // The climb relies on remove_path failing for a directory that still holds something; that
        // failure protects the lists of other archives.
        if (link_status(dir, kind) || kind != path_kind::directory || remove_path(dir)) return;
    }
}

// The digest is computed last, since it means reading the whole archive. A digest that cannot be
// computed counts as no match, whereas a record without one accepts whatever file is there.
bool cached_is_recorded_release(const std::filesystem::path& tree, std::string_view archive,
                                std::string_view recorded_sha256) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return false;
    const std::filesystem::path cached = package_cache_path(tree) / *relative;
    path_kind kind = path_kind::none;
    if (link_status(cached, kind) || kind != path_kind::file) return false;
    if (recorded_sha256.empty()) return true;
    const result<std::string> digest = sha256_file(cached);
    return digest && same_digest(*digest, recorded_sha256);
}

result<std::vector<std::string>> installed_file_list(const std::filesystem::path& tree, std::string_view archive,
                                                      std::string_view recorded_sha256,
                                                      const file_list_limits& limits) {
    // Success here also shows that cache_relative_path accepts this name, which the unchecked
    // dereference further down depends on.
    const result<std::filesystem::path> kept = kept_path(tree, archive);
    if (!kept) return fail(kept.error());
    path_kind kind = path_kind::none;
    std::uint64_t size = 0;
    // Its size is known before it is read.
    if (!link_status(*kept, kind) && kind == path_kind::file && !regular_file_size(*kept, size)) {
        if (size > limits.max_bytes) return too_large(archive, limits);
        std::string text;
        const std::error_code error = read_whole_file(*kept, limits.max_bytes, text);
        // The file may have grown since its size was taken, so the read has its own cap and gives
        // the same message.
        if (error == std::errc::file_too_large) return too_large(archive, limits);
        // Other read errors fall through to the cached archive. A kept list that reads but does
        // not parse is returned as an error, without trying the archive.
        if (!error) return parse_file_list(text, archive, limits);
    }

    // Trees unpacked before lists were kept: the cached archive only stands
    // in for the installed release when it is that release.
    const std::filesystem::path cached = package_cache_path(tree) / *cache_relative_path(archive);
    path_kind cached_kind = path_kind::none;
    // With nothing cached the digest step is passed over, and read_meta_entry below supplies the
    // "archive not found" message.
    if (!recorded_sha256.empty() && !target_status(cached, cached_kind) && cached_kind != path_kind::none) {
        const result<std::string> digest = sha256_file(cached);
        if (!digest || !same_digest(*digest, recorded_sha256)) {
            return fail("cached archive is not the installed release, its files are left in place: " +
                        std::string(archive));
        }
    }
    std::string text;
    try {
        text = read_meta_entry(package_cache_path(tree), archive, meta_files_name);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return parse_file_list(text, archive, limits);
}

}  // namespace tessary::install
