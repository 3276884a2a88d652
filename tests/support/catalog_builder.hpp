#pragma once
// Builds repository_index values in memory for tests, without JSON. Every
// text is copied into a pool the builder owns, so the views stay valid for
// the builder's lifetime. Setters apply to the entry added last.
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "index/schema.hpp"

namespace tessary::install::testing {

class catalog_builder {
public:
    catalog_builder& add(std::string_view path);
    catalog_builder& name(std::string_view text);
    catalog_builder& rule(std::string_view text);
    catalog_builder& artifact(std::string_view text);
    catalog_builder& version(std::string_view text);
    catalog_builder& revision(std::string_view integer_text);
    catalog_builder& revision_string(std::string_view text);  // a quoted, non-numeric revision
    catalog_builder& size(std::string_view integer_text);
    catalog_builder& sha256(std::string_view text);
    catalog_builder& deps(std::initializer_list<std::string_view> paths);
    catalog_builder& alldeps(std::initializer_list<std::string_view> paths);
    // One alldeps element carrying its own size and digest.
    catalog_builder& alldep(std::string_view path, std::string_view size_text, std::string_view sha256_text = {});
    catalog_builder& virustotal_url(std::string_view url);
    catalog_builder& detection(std::string_view engine, std::string_view category, std::string_view result);

    // Text whose view stays valid as long as the builder.
    maplume::value_t text(std::string_view s, maplume::value_kind kind = maplume::value_kind::string);

    repository_index index;

private:
    repository_entry& last() { return index.archives.back(); }
    std::deque<std::string> pool_;
};

}  // namespace tessary::install::testing
