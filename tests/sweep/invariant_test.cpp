// The invariant checker on small hand-made trees.
#include <gtest/gtest.h>

#include "tests/sweep/invariant.hpp"

namespace tessary::install::sweep {
namespace {

// As long as a SHA-256 in hex. The checker only compares digests as text, so made-up ones do.
const std::string a_digest(64, 'a');
const std::string b_digest(64, 'b');

// Both archives ship share/common, so the order of their records decides whose bytes may stand
// there. Only a's kept list is in the tree before, which makes b's a new one.
invariant_context context() {
    invariant_context c;
    c.archives["a-1-1.7z"] = {a_digest, {{"bin/a", "a bytes"}, {"share/common", "a's common"}}};
    c.archives["b-1-1.7z"] = {b_digest, {{"bin/b", "b bytes"}, {"share/common", "b's common"}}};
    c.before["installed.files/a-1-1.7z.txt"] = {'f', "bin/a\nshare/common\n"};
    c.finished["installed.files/a-1-1.7z.txt"] = {'f', "bin/a\nshare/common\n"};
    c.finished["installed.files/b-1-1.7z.txt"] = {'f', "bin/b\nshare/common\n"};
    return c;
}

// Each archive's own file is in place with the right bytes, so a row varies only the list and the
// shared file.
tree_image tree(const std::string& list, const std::string& common) {
    return {{"installed.list", {'f', list}},
            {"bin/a", {'f', "a bytes"}},
            {"bin/b", {'f', "b bytes"}},
            {"share/common", {'f', common}}};
}

TEST(Invariant, RecordsNameOnlyArchivesWholeInTheTree) {
    const std::string a = "a-1-1.7z " + a_digest + "\n";
    const std::string b = "b-1-1.7z " + b_digest + "\n";
    struct row {
        const char* what;
        tree_image tree;
        std::string breach;  // empty: holds
    };
    // The cut row keeps 20 characters of b's record: the name, the space and 11 digits of the
    // digest, with no line end.
    const row rows[] = {
        {"both, the later one's shared bytes", tree(a + b, "b's common"), ""},
        {"both, the earlier one's shared bytes", tree(a + b, "a's common"),
         "installed.list records b-1-1.7z but share/common holds other bytes"},
        {"one, another's shared bytes", tree(a, "b's common"),
         "installed.list records a-1-1.7z but share/common holds other bytes"},
        {"cut short", tree(a + b.substr(0, 20), "b's common"), "installed.list is cut short (no line end at its end)"},
        {"a wrong digest", tree("a-1-1.7z " + b_digest + "\n", "a's common"),
         "installed.list holds a line that is no record: a-1-1.7z " + b_digest},
        {"nothing recorded", tree("", "anything"), ""},
    };
    for (const row& r : rows) {
        const std::vector<std::string> breaches = check_tree(r.tree, context());
        // Only the first breach is compared; an empty text stands for none.
        EXPECT_EQ(breaches.empty() ? "" : breaches.front(), r.breach) << r.what;
    }
    tree_image missing = tree(a, "a's common");
    missing.erase("bin/a");
    EXPECT_EQ(check_tree(missing, context()),
              std::vector<std::string>{"installed.list records a-1-1.7z but bin/a is missing"});
}

TEST(Invariant, BookkeepingFilesAreAsBeforeOrAsAfter) {
    // With an empty installed.list no archive is recorded, so the bytes of share/common are not
    // looked at.
    tree_image t = tree("", "");
    // This list was there before the command, so it is judged although no record names a.
    t["installed.files/a-1-1.7z.txt"] = {'f', "bin/a\n"};
    // b's list is new: empty, it is part of b's unpacking until b is recorded.
    t["installed.files/b-1-1.7z.txt"] = {'f', ""};
    // The length is given because the text holds a NUL: 13 characters, the NUL, then 11 characters
    // of a second record that lacks its own.
    t["packages/.journal"] = {'f', std::string("+bin/.tmp.x.0\0-bin/.tmp.x", 25)};
    EXPECT_EQ(check_tree(t, context()),
              (std::vector<std::string>{"installed.files/a-1-1.7z.txt is neither as it was nor as the command "
                                        "leaves it",
                                        "packages/.journal ends in a record cut short"}));
    t.erase("installed.files/a-1-1.7z.txt");
    t.erase("packages/.journal");
    // Once b is recorded, its empty kept list is no longer excused and must equal the finished
    // one. The shared file gets b's bytes so that this stays the only breach.
    t["installed.list"] = {'f', "b-1-1.7z " + b_digest + "\n"};
    t["share/common"] = {'f', "b's common"};
    EXPECT_EQ(check_tree(t, context()),
              std::vector<std::string>{"installed.files/b-1-1.7z.txt is neither as it was nor as the command leaves it"});
}

}  // namespace
}  // namespace tessary::install::sweep
