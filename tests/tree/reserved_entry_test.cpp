#include "tree/reserved_entry.hpp"

#include <gtest/gtest.h>

namespace tessary::install {
namespace {

TEST(reserved_entry, bookkeeping_names_are_refused_exactly_or_as_windows_resolves_them) {
    struct row {
        const char* name;
        bool exact;
        bool windows;
    };
    const row rows[] = {
        {"installed.list", true, true},
        {"index.7z", true, true},
        {"index.7z.sig", true, true},
        {".lock", true, true},
        {"packages", true, true},
        {"packages/x.7z", true, true},
        {"installed.files/a.7z.txt", true, true},
        {"Installed.List", false, true},
        {"index.7z. ", false, true},
        {"INDEX.7Z.SIG...", false, true},
        {"Packages/x.7z", false, true},
        {".lock /x", false, true},
        // Only the first component counts, and only whole names.
        {"bin/installed.list", false, false},
        {"installed.list.txt", false, false},
        {"packages2/x", false, false},
        {"lock", false, false},
        {"", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(is_reserved_entry(r.name, name_matching::exact), r.exact);
        EXPECT_EQ(is_reserved_entry(r.name, name_matching::windows), r.windows);
    }
}

}  // namespace
}  // namespace tessary::install
