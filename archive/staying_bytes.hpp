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

// Each file that does not hold the bytes of its owner's entry gets them from
// the owner's cached copy, when that copy is the recorded release: written
// beside it under a temporary name (in the tree's journal first), flushed
// and renamed over it. A file that cannot be put back stays as it is.
// Whether any file was put back.
bool put_back_staying_bytes(const std::filesystem::path& tree, const std::vector<staying_owner>& owners);

}  // namespace tessary::install
