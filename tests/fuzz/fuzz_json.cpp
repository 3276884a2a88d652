// Feeds arbitrary bytes to the reader as each kind of root document. Whatever
// it accepts must write back to text that reads the same again, and every view
// it keeps must lie inside the record's own copy of the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index/schema.hpp"

namespace {

using namespace tessary::install;

void check_inside(const std::string& doc, std::string_view view) {
    if (view.empty()) return;
    if (view.data() < doc.data() || view.data() + view.size() > doc.data() + doc.size()) std::abort();
}

template <class Record>
void round_trip(const std::string& text) {
    Record first;
    if (!maplume::parse(std::string(text), first)) return;
    const std::string written = maplume::to_json(first);
    Record second;
    if (!maplume::parse(std::string(written), second)) std::abort();
    if (maplume::to_json(second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    round_trip<repository_index>(text);
    round_trip<meta_info>(text);
    round_trip<alldep_list>(text);

    {
        repository_index index;
        if (maplume::parse(std::string(text), index)) {
            for (const auto& entry : index.archives) {
                check_inside(index.source_text, entry.path.text);
                check_inside(index.source_text, entry.description.text);
                for (const auto& dep : entry.meta_deps.archives) check_inside(index.source_text, dep.text);
                for (const auto& dep : entry.meta_alldeps.archives) check_inside(index.source_text, dep.sha256.text);
            }
        }
    }

    // The first byte picks the dialect switches for the rest of the input.
    if (size > 0) {
        maplume::parse_options options;
        options.allow_comments = (data[0] & 1) != 0;
        options.allow_nan_inf = (data[0] & 2) != 0;
        options.allow_lone_surrogates = (data[0] & 4) != 0;
        options.keep_unknown_escapes = (data[0] & 8) != 0;
        meta_info info;
        if (maplume::parse(text.substr(1), info, options)) {
            check_inside(info.source_text, info.name.text);
            for (const auto& dep : info.dependencies) check_inside(info.source_text, dep.text);
            (void)maplume::to_json(info);
        }
    }
    return 0;
}
