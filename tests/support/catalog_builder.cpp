/*
 * Fills a repository_index through chained calls, storing views of text kept in pool_. A chain
 * starts with add(), because the setters write to the last entry and there is none before that.
 * Scalar setters replace the earlier value, while dependency and detection calls append.
 */
#include "catalog_builder.hpp"

namespace tessary::install::testing {

using maplume::value_kind;

maplume::value_t catalog_builder::text(std::string_view s, value_kind kind) {
    // A deque leaves existing elements in place when it grows at the end, so views handed out
    // earlier stay valid. A vector could move short strings and break them.
    pool_.emplace_back(s);
    return {pool_.back(), kind};
}

catalog_builder& catalog_builder::add(std::string_view path) {
    index.archives.emplace_back();
    last().path = text(path);
    return *this;
}

catalog_builder& catalog_builder::name(std::string_view s) { return last().name = text(s), *this; }
catalog_builder& catalog_builder::rule(std::string_view s) { return last().rule = text(s), *this; }
catalog_builder& catalog_builder::artifact(std::string_view s) { return last().artifact = text(s), *this; }
catalog_builder& catalog_builder::version(std::string_view s) { return last().version = text(s), *this; }
catalog_builder& catalog_builder::revision(std::string_view s) {
    // Marked as an integer, unlike revision_string(), which stores the same field as a string.
    return last().revision = text(s, value_kind::integer), *this;
}
catalog_builder& catalog_builder::revision_string(std::string_view s) { return last().revision = text(s), *this; }
catalog_builder& catalog_builder::size(std::string_view s) { return last().size = text(s, value_kind::integer), *this; }
catalog_builder& catalog_builder::sha256(std::string_view s) { return last().sha256 = text(s), *this; }

catalog_builder& catalog_builder::deps(std::initializer_list<std::string_view> paths) {
    for (auto p : paths) last().meta_deps.archives.push_back(text(p));
    return *this;
}

catalog_builder& catalog_builder::alldeps(std::initializer_list<std::string_view> paths) {
    // Only the path is set; size and digest stay default-constructed.
    for (auto p : paths) last().meta_alldeps.archives.push_back({text(p), {}, {}});
    return *this;
}

catalog_builder& catalog_builder::alldep(std::string_view path, std::string_view size_text,
                                         std::string_view sha256_text) {
    alldep_archive a{text(path), {}, {}};
    // Empty size or digest text leaves that field default-constructed instead of storing an empty
    // value.
    if (!size_text.empty()) a.size = text(size_text, value_kind::integer);
    if (!sha256_text.empty()) a.sha256 = text(sha256_text);
    last().meta_alldeps.archives.push_back(a);
    return *this;
}

catalog_builder& catalog_builder::virustotal_url(std::string_view url) {
    return last().virustotal.url = text(url), *this;
}

catalog_builder& catalog_builder::detection(std::string_view engine, std::string_view category,
                                            std::string_view result) {
    last().virustotal.detections.push_back({text(engine), text(category), text(result)});
    return *this;
}

}  // namespace tessary::install::testing
