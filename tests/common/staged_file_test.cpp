/*
 * Checks the life of a staged file: bytes go to a temporary beside the destination, and commit
 * renames it into place. Most tests run open, write and commit in that order on real files in a
 * scratch directory, then look at what stands at both paths. Injected faults make one operation
 * fail, and a recording hook captures the sequence of file operations. The remaining tests cover
 * what outlives an interrupted run, resuming from a kept temporary, and odd things found at the
 * temporary's name.
 */
#include "common/staged_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "common/interrupted_run.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using testing::injected_fault;
using testing::read_bytes;
using testing::scratch_dir;
using testing::write_bytes;

struct staged : ::testing::Test {
    scratch_dir dir;
    fs::path destination = dir.path() / "data";
    fs::path temporary = dir.path() / "data.tmp";

    // Stops at the first error and returns it; an empty code means success, hence the ASSERT_FALSE
    // around calls. The staged_file dies on return, so callers see the state after its destructor
    // has run.
    std::error_code stage_and_commit(std::string_view bytes) {
        staged_file file(destination, temporary);
        if (auto error = file.open()) return error;
        if (auto error = file.write(bytes)) return error;
        return file.commit();
    }
};

TEST_F(staged, commit_replaces_the_destination_and_leaves_no_temporary) {
    // Longer than the new content, so overwriting in place without truncating would leave a tail
    // and fail the comparison.
    write_bytes(destination, "old and longer");
    write_bytes(temporary, "left over by an interrupted run");
    ASSERT_FALSE(stage_and_commit("new"));
    EXPECT_EQ(read_bytes(destination), "new");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(staged, any_failure_keeps_the_destination_and_removes_the_temporary) {
    const file_operation failing[] = {file_operation::create, file_operation::write, file_operation::flush,
                                      file_operation::close, file_operation::rename};
    for (const file_operation operation : failing) {
        SCOPED_TRACE(static_cast<int>(operation));
        // Written afresh each round, so every failing operation starts from the same state. The
        // flush that fails here is the temporary's own, which comes before the rename; that is why
        // the destination still holds the old bytes.
        write_bytes(destination, "old");
        injected_fault fault(operation, 1, std::errc::no_space_on_device);
        EXPECT_EQ(stage_and_commit("new"), std::errc::no_space_on_device);
        EXPECT_EQ(read_bytes(destination), "old");
        EXPECT_FALSE(fs::exists(temporary));
    }
}

TEST_F(staged, commit_flushes_the_file_before_the_rename_and_the_directory_after_it) {
    std::vector<std::pair<file_operation, fs::path>> calls;
    const file_fault_hook record = [&](file_operation operation, const fs::path& path) {
        calls.emplace_back(operation, path);
        // An empty code lets the real operation go ahead, so the files can be checked as well as
        // the calls.
        return std::error_code{};
    };
    const file_fault_hook previous = set_file_fault_hook(record);
    const std::error_code committed = stage_and_commit("new");
    // The hook is put back before any ASSERT, which returns from the test on failure and would
    // leave a hook installed that refers to the dead local vector.
    set_file_fault_hook(previous);
    ASSERT_FALSE(committed);
    // Removing comes first so that create meets a free name. The rename is reported under the
    // temporary's path, and the last flush names the directory, which holds the new entry.
    const std::vector<std::pair<file_operation, fs::path>> expected{
        {file_operation::remove, temporary}, {file_operation::create, temporary},
        {file_operation::write, temporary},  {file_operation::flush, temporary},
        {file_operation::close, temporary},  {file_operation::rename, temporary},
        {file_operation::flush, dir.path()}};
    EXPECT_EQ(calls, expected);

    // A file checked on every use is renamed without either flush, and so
    // is one that the volume flush before the records covers (Linux).
    const std::vector<std::pair<file_operation, fs::path>> unflushed{
        {file_operation::remove, temporary}, {file_operation::create, temporary},
        {file_operation::write, temporary},  {file_operation::close, temporary},
        {file_operation::rename, temporary}};
    for (const durability kept : {durability::checked_on_use, durability::with_payload}) {
        calls.clear();
        (void)set_file_fault_hook(record);
        staged_file unchecked(destination, temporary, when_interrupted::remove, kept);
        // The && chain keeps the required order and stops at the first step that returns an error.
        const bool done = !unchecked.open() && !unchecked.write("newer") && !unchecked.commit();
        set_file_fault_hook(previous);
        ASSERT_TRUE(done);
        EXPECT_EQ(read_bytes(destination), "newer");
        EXPECT_EQ(calls, unflushed);
    }
}

TEST_F(staged, a_failed_directory_flush_is_reported_with_the_file_in_place) {
    staged_file file(destination, temporary);
    ASSERT_FALSE(file.open());
    ASSERT_FALSE(file.write("new"));
    // Limiting the fault to the directory's path lets the temporary's earlier flush pass, so the
    // failure falls after the rename.
    injected_fault fault(file_operation::flush, 1, std::errc::io_error, dir.path());
    EXPECT_EQ(file.commit(), std::errc::io_error);
    // An error from commit therefore does not prove that the destination is unchanged; committed()
    // tells the two cases apart.
    EXPECT_TRUE(file.committed());
    EXPECT_EQ(read_bytes(destination), "new");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(staged, a_failed_rename_may_be_tried_again) {
    staged_file file(destination, temporary);
    ASSERT_FALSE(file.open());
    ASSERT_FALSE(file.write("new"));
    {
        // The fault lasts only for this scope, so the second commit below meets a working rename.
        injected_fault fault(file_operation::rename, 1);
        EXPECT_TRUE(file.commit());
    }
    EXPECT_EQ(read_bytes(temporary), "new");
    ASSERT_FALSE(file.commit());
    EXPECT_EQ(read_bytes(destination), "new");
}

TEST_F(staged, an_interrupted_run_removes_the_temporaries_still_open) {
    staged_file open_file(destination, temporary);
    ASSERT_FALSE(open_file.open());
    const fs::path other = dir.path() / "other";
    {
        staged_file committed(other, dir.path() / "other.tmp");
        ASSERT_FALSE(committed.open());
        ASSERT_FALSE(committed.commit());
    }
    // The first file is still open and owned here, so it is this call, not a destructor, that
    // removes its temporary.
    tidy_interrupted_run();
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_bytes(other), "");  // a committed file is no temporary
}

TEST_F(staged, an_interrupted_run_leaves_a_temporary_kept_for_later) {
    staged_file other(destination, temporary);
    ASSERT_FALSE(other.open());
    const fs::path partial = dir.path() / ".tmp.download";
    // Same state as the file above, open and uncommitted; only the keep argument makes its
    // temporary survive.
    staged_file kept(dir.path() / "download", partial, when_interrupted::keep);
    ASSERT_FALSE(kept.open());
    ASSERT_FALSE(kept.write("first half"));
    tidy_interrupted_run();
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_bytes(partial), "first half");
}

TEST_F(staged, open_kept_hands_over_the_content_and_writes_after_it) {
    write_bytes(temporary, std::string(70000, 'a') + "b");
    {
        staged_file file(destination, temporary, when_interrupted::keep);
        std::string seen;
        // The callback appends, so the test holds whether the 70001 bytes arrive in one piece or
        // several.
        ASSERT_FALSE(file.open_kept([&](std::string_view bytes) { seen += bytes; }));
        EXPECT_EQ(seen, std::string(70000, 'a') + "b");
        ASSERT_FALSE(file.write("c"));
        file.keep();
    }
    EXPECT_EQ(read_bytes(temporary), std::string(70000, 'a') + "bc") << "keep survives the owner";

    staged_file again(destination, temporary, when_interrupted::keep);
    // The content is ignored this time, yet the next write must still land after it: "bc" on disk
    // plus "d" gives "bcd".
    ASSERT_FALSE(again.open_kept([](std::string_view) {}));
    ASSERT_FALSE(again.write("d"));
    ASSERT_FALSE(again.commit());
    EXPECT_EQ(read_bytes(destination), std::string(70000, 'a') + "bcd");
}

TEST_F(staged, open_kept_refuses_anything_but_a_regular_file) {
    const fs::path victim = dir.path() / "victim";
    write_bytes(victim, "keep");
    // A refusal means both an error and no bytes handed over; an error after passing on content
    // would not count.
    const auto refused = [&] {
        staged_file file(destination, temporary, when_interrupted::keep);
        bool handed = false;
        const bool failed = static_cast<bool>(file.open_kept([&](std::string_view) { handed = true; }));
        return failed && !handed;
    };
    EXPECT_TRUE(refused()) << "nothing there";
    fs::create_symlink(victim, temporary);
    EXPECT_TRUE(refused()) << "a link";
    EXPECT_EQ(read_bytes(victim), "keep");
    // Removing a name that is already gone is no error, so the next case can be set up whether or
    // not the refused file left the entry.
    fs::remove(temporary);
    fs::create_directory(temporary);
    EXPECT_TRUE(refused()) << "a directory";
    fs::remove(temporary);
    // Opening a FIFO just for reading normally waits for a writer, so a wrong approach could show
    // up here as a hang.
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    EXPECT_TRUE(refused()) << "a FIFO";
}

TEST_F(staged, a_link_at_the_temporary_name_is_replaced_not_written_through) {
    const fs::path victim = dir.path() / "victim";
    write_bytes(victim, "keep");
    fs::create_symlink(victim, temporary);
    // The link itself is removed before the temporary is created, so the bytes go to a new file
    // and the link's target keeps its own.
    ASSERT_FALSE(stage_and_commit("new"));
    EXPECT_EQ(read_bytes(victim), "keep");
    EXPECT_EQ(read_bytes(destination), "new");
}

TEST_F(staged, discard_removes_a_temporary_it_did_not_make) {
    write_bytes(temporary, "stale");
    staged_file file(destination, temporary);
    // Called without open, so discard has to work from the path alone.
    file.discard();
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace tessary::install
