#pragma once
// The temporaries a run is about to create in its tree, written down and on
// the disk before any of them exists. A run that dies without tidying up (a
// SIGKILL, a power loss) leaves the journal behind, and the next run on the
// tree removes what it names: nothing is ever removed for its name alone.
#include <filesystem>
#include <vector>

#include "common/file_system.hpp"
#include "common/result.hpp"

namespace tessary::install {

class temporary_journal {
public:
    // Kept at {tree}/packages/.journal; written only once something is recorded.
    explicit temporary_journal(std::filesystem::path tree);
    // Removes the journal: its owner has removed or renamed what it lists.
    ~temporary_journal();
    temporary_journal(const temporary_journal&) = delete;
    temporary_journal& operator=(const temporary_journal&) = delete;

    // Writes down paths inside the tree that are about to be created, and
    // returns once that is on the disk.
    status record(const std::vector<std::filesystem::path>& paths);
    // A recorded path that was not created after all: what is there is not
    // the run's to remove.
    status retract(const std::filesystem::path& path);
    // Everything recorded is gone: the journal goes.
    void clear();

private:
    status append(char kind, const std::vector<std::filesystem::path>& paths);

    std::filesystem::path tree_;
    std::filesystem::path file_path_;
    output_file file_;
};

// Removes the regular files that a dead run's journal lists as created and
// not retracted, then the journal. Called once the tree is locked.
void remove_dead_run_temporaries(const std::filesystem::path& tree);

}  // namespace tessary::install
