#pragma once
// Which recorded archives list a file that an archive about to be unpacked
// lists too: while its bytes are written over theirs, those archives must
// not be recorded. Each recorded archive's kept list is read once, when the
// first question comes; files are matched as the platform takes them to be
// one file (see same_file), looked up only where the last names agree.
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tree/installed_records.hpp"

namespace tessary::install {

class recorded_files {
public:
    recorded_files(std::filesystem::path tree, installed_list records);

    // The archives of the records listing a file `files` lists, in record order.
    std::vector<std::string> sharing(const std::vector<std::string>& files);

    const installed_list& records() const { return records_; }

private:
    void read_lists();

    std::filesystem::path tree_;
    installed_list records_;
    bool read_ = false;
    std::vector<std::vector<std::string>> lists_;  // by record
    // Hash of the last name (under the name rules) -> (record, line); a
    // collision only adds a candidate.
    std::unordered_multimap<std::size_t, std::pair<std::size_t, std::size_t>> by_name_;
    // Lines whose last name may be an 8.3 alias: any file may be one of them.
    std::vector<std::pair<std::size_t, std::size_t>> aliases_;
};

}  // namespace tessary::install
