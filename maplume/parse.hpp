#pragma once
// maplume::parse: reads a whole JSON document into a root record in one pass.
// The record takes over the text and every scalar it holds is a view into it,
// so the record is moved, never copied, while those views are in use.
#include <string>
#include <utility>

#include "maplume/options.hpp"
#include "maplume/reader.hpp"
#include "maplume/reflect.hpp"

namespace maplume {

// Root-capable records own their document in a trailing member source_text.
template <class Record>
concept root_record = reflected_record<Record> && requires(Record& r) {
    { r.source_text } -> std::same_as<std::string&>;
};

namespace details {

// Takes over text so that its characters live in heap storage: a short string
// held inline would move its bytes with the record and strand the views.
inline void adopt_text(std::string& owner, std::string&& text) {
    owner = std::move(text);
    text.clear();
    const auto* inline_begin = reinterpret_cast<const char*>(&owner);
    if (owner.data() >= inline_begin && owner.data() < inline_begin + sizeof owner)
        owner.reserve(sizeof owner + 1);
}

}  // namespace details

// True when the whole document was read and bound. On false the record holds
// whatever was bound before the fault and is meant to be discarded. Any earlier
// content of root is dropped first, so no view can outlive the text it saw.
template <root_record Record>
bool parse(std::string&& text, Record& root, const parse_options& options) {
    root = Record{};
    details::adopt_text(root.source_text, std::move(text));
    std::string& doc = root.source_text;
    return details::read_document(doc.data(), doc.data() + doc.size(),
                                  record_info_of(static_cast<const Record*>(nullptr)), &root, options);
}

template <root_record Record>
bool parse(std::string&& text, Record& root) {
    return parse(std::move(text), root, parse_options{});
}

}  // namespace maplume
