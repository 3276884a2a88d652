#pragma once
// Switches for the few places where the reader may accept more than strict
// JSON. The installer reads every document with all of them off.
#include <string>

namespace maplume {

struct parse_options {
    // "//" runs to and including the next line feed, wherever whitespace may stand.
    bool allow_comments = false;
    // NaN, Infinity and -Infinity are read as values of kind real.
    bool allow_nan_inf = false;
    // An unpaired \uD800-\uDFFF escape becomes the three-byte form of the code unit.
    bool allow_lone_surrogates = false;
    // A backslash before a byte that is no escape letter is kept as written.
    bool keep_unknown_escapes = false;
    // When set, a scalar or null standing where an object or a list of objects
    // belongs fails the parse instead of being dropped, and its place is written
    // here, e.g. "archives[2].virustotal.detections".
    std::string* misplaced_value_at = nullptr;
};

}  // namespace maplume
