#pragma once
// The dates a signed index carries in index-meta.json, and the rule that
// keeps a server from handing out an old index (rollback) or the same one
// forever (freeze). An index without the member carries no dates and passes.
#include <chrono>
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

// The dates in an index archive whose signature has been verified; none when
// it has no index-meta.json. A member that is not valid JSON of that shape,
// or whose times are not in the form above, is an error.
result<std::optional<index_dates>> read_index_dates(std::string_view archive);

// Whether a fetched index may replace the local one at `now`: refused when
// it was made before the local copy ("index is older than the local copy")
// or has expired ("index expired on <time>"); `source` names where it came
// from. Either side without dates is not compared.
status accept_index_dates(const std::optional<index_dates>& fetched, const std::optional<index_dates>& local,
                          std::chrono::system_clock::time_point now, std::string_view source);

}  // namespace tessary::install
