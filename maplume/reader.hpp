#pragma once
// The one-pass reader: checks the document's structure, unescapes strings in
// place and hands every value to the binder of the root record.
#include "maplume/options.hpp"
#include "maplume/reflect.hpp"

namespace maplume::details {

// Reads [begin, end) into record, whose type is described by info. The byte at
// end must be readable and be '\0' (a std::string's terminator): it stops the
// scans without bounds checks. Strings are rewritten in place, so the buffer
// must be the one the record's views are meant to point into.
bool read_document(char* begin, char* end, const record_info& info, void* record,
                   const parse_options& options);

}  // namespace maplume::details
