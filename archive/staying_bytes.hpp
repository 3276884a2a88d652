#pragma once
// A file that an archive leaving the tree and one staying both list stays,
// but holds the bytes of whichever of them was unpacked last. Before the
// leaving one goes, the staying one's bytes are put back, so the file is
// again what the staying archive installed.
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::install {

struct staying_owner {
    std::filesystem::path file;  // in the tree
    std::string archive;         // the staying archive, as recorded
    std::string sha256;          // its record's digest; may be empty
    std::string entry;           // its name for the file, as its list gives it
};

// The owners whose file does not hold the bytes of their entry, with those
// bytes, when the owner's cached copy is the recorded release; files that
// cannot be put back are left out.
struct bytes_to_put_back {
    staying_owner owner;
    std::string bytes;
};
std::vector<bytes_to_put_back> differing_bytes(const std::filesystem::path& tree,
                                               const std::vector<staying_owner>& owners);

// Writes each file's bytes beside it under a temporary name (in the tree's
// journal first), flushes them and renames them over it. A file that cannot
// be written stays as it is.
void put_back_bytes(const std::filesystem::path& tree, const std::vector<bytes_to_put_back>& files);

}  // namespace tessary::install
