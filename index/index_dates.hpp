#pragma once
// The dates a signed index carries in index-meta.json, and the rule that
// keeps a server from handing out an old index (rollback) or the same one
// forever (freeze). An index without the member carries no dates; it passes
// only while the tree has never accepted a dated one.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install {

struct index_dates {
    std::string made;     // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string expires;  // the same form
};

// "YYYY-MM-DDTHH:MM:SSZ" of a moment, to the second below it.
std::string utc_time_text(std::chrono::system_clock::time_point moment);
// Whether the text has exactly that form: fixed width and all fields in
// order, so such texts compare as the times do.
bool is_utc_time_text(std::string_view text);

// The dates in an index archive whose signature has been verified; none when
// it has no index-meta.json. A member that is not valid JSON of that shape,
// or whose times are not in the form above, is an error.
result<std::optional<index_dates>> read_index_dates(std::string_view archive);

// How far after the local clock an index may have been made: the signing
// machine's clock and this one may disagree a little, but an index from
// further ahead would refuse every correct index until its date came.
inline constexpr std::chrono::seconds made_ahead_tolerance = std::chrono::hours(1);

// Whether a fetched index may replace the local one at `now`, given when the
// last index the tree accepted was made (`accepted_made`, none when it never
// accepted a dated one). Refused when it was made before that, or carries no
// dates after it ("index is older than the local copy"), when it was made
// more than `tolerance` after `now` ("index made at <made>, after the local
// clock (<now>)") or when it has expired ("index expired on <time>"); each
// message ends with ": " and `source`, where it came from.
status accept_index_dates(const std::optional<index_dates>& fetched, const std::optional<std::string>& accepted_made,
                          std::chrono::system_clock::time_point now, std::string_view source,
                          std::chrono::seconds tolerance = made_ahead_tolerance);

// When the last index the tree accepted was made, as kept beside the pair
// (accepted_index_made_path); none when nothing valid is kept there.
std::optional<std::string> read_accepted_made(const std::filesystem::path& tree);
// Keeps `made` there, on the disk before it returns: it is written before
// the pair's renames, so an update cut off between them cannot lower it.
// False when it cannot be written.
bool keep_accepted_made(const std::filesystem::path& tree, std::string_view made);

}  // namespace tessary::install
