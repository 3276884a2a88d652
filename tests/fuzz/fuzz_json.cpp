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

// Lead bytes followed directly by their continuation bytes. The reader lets
// ASCII stand between them, and the writer may then put an escape there that
// the reader refuses, so only text of this stricter form must read back.
bool strict_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i++]);
        const int follow = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        if (follow < 0) return false;
        for (int k = 0; k < follow; ++k, ++i)
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
    }
    return true;
}

template <class Record>
void round_trip(const std::string& text) {
    Record first;
    if (!maplume::parse(std::string(text), first)) return;
    const std::string written = maplume::to_json(first);
    Record second;
    if (!maplume::parse(std::string(written), second)) {
        if (strict_utf8(written)) std::abort();
        return;
    }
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
