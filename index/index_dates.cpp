/*
 * Carries an index's dates from the fetched archive to the decision whether it may replace the
 * local one. read_index_dates takes them from the archive in memory, and accept_index_dates weighs
 * them against the clock and the time read_accepted_made finds in the tree, touching no file
 * itself. keep_accepted_made stores the time that later runs compare with. Times stay text
 * throughout and are compared with plain string order, which holds because each one is either
 * built by utc_time_text or checked by is_utc_time_text.
 */
#include "index/index_dates.hpp"

#include <cstdio>
#include <system_error>

#include "sevenz/archive_reader.hpp"
#include "common/file_system.hpp"
#include "common/staged_file.hpp"
#include "index/schema.hpp"
#include "tree/layout.hpp"

namespace tessary::install {

// In the shape, 'd' stands for one digit and every other character for itself. The length is
// compared first, so the loop never reads past the text.
bool is_utc_time_text(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

std::string utc_time_text(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, where a cast would round towards zero.
    const auto seconds = floor<std::chrono::seconds>(moment);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    // What is left after midnight, split into fields: 3725 s gives 01:02:05.
    const hh_mm_ss time{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

result<std::optional<index_dates>> read_index_dates(std::string_view archive) {
    auto json = read_entry_from_memory(archive.data(), archive.size(), index_meta_name);
    // A missing member is recognised by the reader's exact message, so rewording it there would
    // turn an undated index into an error.
    if (!json) {
        // Indexes published before the member existed are still good.
        if (json.error() == "entry not found in archive: " + std::string(index_meta_name))
            return std::optional<index_dates>{};
        return fail(json.error());
    }
    const std::string invalid = "index.7z does not contain valid " + std::string(index_meta_name);
    index_meta meta;
    if (!maplume::parse(std::move(*json), meta)) return fail(invalid);
    index_dates dates{std::string(meta.made.str()), std::string(meta.expires.str())};
    if (!is_utc_time_text(dates.made) || !is_utc_time_text(dates.expires)) return fail(invalid);
    return std::optional<index_dates>{std::move(dates)};
}

status accept_index_dates(const std::optional<index_dates>& fetched, const std::optional<std::string>& accepted_made,
                          std::chrono::system_clock::time_point now, std::string_view source,
                          std::chrono::seconds tolerance) {
    // An undated index is one signed before dates existed: as old as any.
    if (!fetched) {
        if (accepted_made) return fail("index is older than the local copy: " + std::string(source));
        return {};
    }
    // Strictly older: fetching the same index again passes.
    if (accepted_made && fetched->made < *accepted_made)
        return fail("index is older than the local copy: " + std::string(source));
    // With a tolerance of one hour at 12:00:00, 13:00:00 passes and 13:00:01 is refused.
    if (fetched->made > utc_time_text(now + tolerance))
        return fail("index made at " + fetched->made + ", after the local clock (" + utc_time_text(now) +
                    "): " + std::string(source));
    // No tolerance here; an index still passes during the very second it expires.
    if (fetched->expires < utc_time_text(now))
        return fail("index expired on " + fetched->expires + ": " + std::string(source));
    return {};
}

std::optional<std::string> read_accepted_made(const std::filesystem::path& tree) {
    // One time and a line end: a file past 4 KiB holds no such record.
    std::string text;
    if (read_whole_file(accepted_index_made_path(tree), 4096, text)) return std::nullopt;
    const std::size_t begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) return std::nullopt;
    // Without trailing white space find_first_of gives npos, and the oversized count makes substr
    // run to the end.
    const std::string made = text.substr(begin, text.find_first_of(" \t\r\n\v\f", begin) - begin);
    if (!is_utc_time_text(made)) return std::nullopt;
    return made;
}

bool keep_accepted_made(const std::filesystem::path& tree, std::string_view made) {
    const std::filesystem::path file = accepted_index_made_path(tree);
    (void)make_directories(file.parent_path());
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    staged_file kept(file, temporary);
    // An error code is true on failure, so the chain stops at the first failing step and the
    // destructor of `kept` removes an uncommitted temporary. False can also follow a completed
    // rename, when only the directory flush failed.
    return !kept.open() && !kept.write(std::string(made) + std::string(text_line_end)) && !kept.commit();
}

}  // namespace tessary::install
