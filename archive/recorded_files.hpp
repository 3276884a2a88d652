#pragma once
// Which recorded archives list a file that an archive about to be unpacked
// lists too: while its bytes are written over theirs, those archives must
// not be recorded. Each recorded archive's kept list is read once, when the
// first question comes; files are matched as the platform takes them to be
// one file (see same_file).
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "tree/installed_records.hpp"

namespace tessary::install {

class recorded_files {
public:
    recorded_files(std::filesystem::path tree, installed_list records);

    // The archives of the records listing a file `files` lists, in record order.
    std::vector<std::string> sharing(const std::vector<std::string>& files);

private:
    void read_lists();

    std::filesystem::path tree_;
    installed_list records_;
    bool read_ = false;
    // Last name (under the name rules) -> (record, path in the tree).
    std::unordered_multimap<std::string, std::pair<std::size_t, std::filesystem::path>> by_name_;
    // Names that may be 8.3 aliases: any file may be one of them.
    std::vector<std::pair<std::size_t, std::filesystem::path>> aliases_;
};

}  // namespace tessary::install
