#pragma once
// installed.list while a command changes the tree. The records follow the
// files: an archive leaves them before its first file goes, and joins them
// once its last file is in place. A removal is on the disk before it starts,
// so even a killed run never records files it was deleting; while one of
// these exists, an interruption (Ctrl-C, a termination request) writes the
// records as they stand before the run exits.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

class tree_records {
public:
    tree_records(std::filesystem::path tree, installed_list records);
    ~tree_records();
    tree_records(const tree_records&) = delete;
    tree_records& operator=(const tree_records&) = delete;

    const std::filesystem::path& tree() const { return tree_; }
    // The records as they stand.
    installed_list list() const;

    // Before the first file of `archive` goes: it is no longer recorded, and
    // installed.list says so before this returns (holding nothing it did not
    // hold before); its message when it cannot, and it stays recorded.
    status removing(std::string_view archive);
    // The same for a whole batch, in one write.
    status removing(const std::vector<std::string>& archives);
    // An archive the batch left out after all (it stopped before its turn):
    // recorded again as it was.
    void not_removed(std::string_view archive);
    // An archive that stays, out of the records for a moment (its files were
    // being put back): recorded again, as its slot holds it.
    void stays(std::string_view archive);
    // Once every file of `archive` is in place: recorded with `sha256`, in
    // the place a record of it had (even one removed by this run).
    void unpacked(std::string_view archive, std::string_view sha256);

    // Puts the records in the order of `planned`, the records a change
    // leaves: an archive it names that is not recorded now takes its place
    // there once unpacked; records it does not name follow in their order.
    void follow_order(const installed_list& planned);

    // Whether the records changed since installed.list was last written.
    bool changed() const { return changed_; }

    // Writes installed.list, after the payload of the archives recorded since
    // the last write has reached the disk; on failure `error` is
    // "cannot write <path>".
    bool write(std::string& error);

private:
    struct slot {
        installed_record record;
        bool present = true;
        bool left = false;  // taken out by removing()
        bool written = true;  // installed.list holds it as it stands
    };

    bool write_held(std::string& error);
    void write_on_interruption();

    std::filesystem::path tree_;
    std::vector<slot> slots_;
    bool changed_ = false;          // since the last write
    bool payload_unflushed_ = false;  // archives recorded since the payload was last flushed
};

}  // namespace tessary::install
