// The power-loss model on calls made through the real file seam, recorded
// as the crash runner records them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/file_system.hpp"
#include "common/staged_file.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/sweep/call_recorder.hpp"
#include "tests/sweep/power_loss.hpp"

namespace tessary::install::sweep {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Runs real calls under the recorder and compares two images of the tree: one where all names were
// kept, one where the uncovered ones were undone.
class PowerLoss : public ::testing::Test {
protected:
    // Has to stay the first member, as the two paths below are built from it.
    testing::scratch_dir scratch;
    fs::path tree = scratch.path() / "tree";
    fs::path log = scratch.path() / "calls.log";

    void SetUp() override { fs::create_directories(tree); }

    // Runs `calls` with the recorder on, then loses power: the tree as the
    // names-kept image (a copy) and as the names-undone image (the tree itself).
    fs::path lose_power(const std::function<void()>& calls) {
        {
            // Stop 0 lets the calls run to their end, with the model's data recorded. The hook
            // refers to this local recorder, so it is taken off before the block ends, and the log
            // is read only after the recorder is gone.
            call_recorder recorder(log, 0, true);
            (void)set_file_call_hook([&](const file_call& call) { return recorder(call); });
            calls();
            (void)set_file_call_hook({});
        }
        const call_log parsed = parse_call_log(read_bytes(log));
        lose_unflushed_bytes(parsed, tree);
        const fs::path kept = scratch.path() / "kept";
        // Copied after the bytes are cut and before names are undone. The copy has new inodes, so
        // the undoing has to work on the original tree.
        fs::copy(tree, kept, fs::copy_options::recursive);
        undo_unflushed_names(parsed, tree, fs::path(log).concat(".saved"));
        return kept;
    }

    // Leaves a file whose bytes no flush of its own covers.
    static void write_unflushed(const fs::path& path, std::string_view bytes) {
        output_file file;
        ASSERT_FALSE(create_file(path, creation::exclusive, file));
        ASSERT_FALSE(file.write(bytes.data(), bytes.size()));
        ASSERT_FALSE(file.close());
    }
};

TEST_F(PowerLoss, AStagedFileIsOldOrNewAndNewOnceItsDirectoryIsFlushed) {
    // Left to the system, the new name may reach the disk before its bytes.
    struct step {
        durability flushed;
        const char* kept;
        const char* undone;
    };
    // When flushed, the new file survives in both images. Otherwise the kept name shows a file cut
    // to 0 bytes, and undoing the rename brings "old" back.
    for (const step s : {step{durability::flushed, "new", "new"}, step{durability::checked_on_use, "", "old"}}) {
        SCOPED_TRACE(s.kept);
        // Copying into a "kept" left by the first round would fail on the files already there.
        fs::remove_all(scratch.path() / "kept");
        fs::remove(log);
        // Written while no hook is set, so the log does not show it and the model takes its three
        // bytes as durable.
        write_bytes(tree / "list", "old");
        const fs::path kept = lose_power([&] {
            staged_file file(tree / "list", tree / "list.tmp", when_interrupted::remove, s.flushed);
            ASSERT_FALSE(file.open());
            ASSERT_FALSE(file.write("new"));
            ASSERT_FALSE(file.commit());
        });
        EXPECT_EQ(read_bytes(kept / "list"), s.kept);
        EXPECT_EQ(read_bytes(tree / "list"), s.undone);
        // Undoing the rename gives the temporary its name back; undoing its creation then removes
        // it.
        EXPECT_FALSE(fs::exists(tree / "list.tmp"));
    }
}

TEST_F(PowerLoss, BytesNoFlushCoveredAreLostUntilTheVolumeIsFlushed) {
    const fs::path kept = lose_power([&] {
        write_unflushed(tree / "early", "written before the volume flush");
        ASSERT_FALSE(flush_payload(tree));
        write_unflushed(tree / "late", "written after it");
        // Makes the name of "late" durable but not its bytes. As both names are covered, nothing
        // is undone and the two images must agree.
        ASSERT_FALSE(flush_directory(tree));
    });
    for (const fs::path& image : {kept, tree}) {
        EXPECT_EQ(read_bytes(image / "early"), "written before the volume flush");
        EXPECT_TRUE(fs::exists(image / "late"));
        EXPECT_EQ(fs::file_size(image / "late"), 0u) << "its name was flushed, its bytes were not";
    }
}

// Walking back, "dir" is made again, "new" is put back with 0 bytes and then removed as its
// creation is undone, and "gone" returns with all 12 bytes.
TEST_F(PowerLoss, ARemovalNoFlushCoveredComesBackWithItsDurableBytes) {
    write_bytes(tree / "gone", "there before");
    fs::create_directory(tree / "dir");
    const fs::path kept = lose_power([&] {
        ASSERT_FALSE(remove_path(tree / "gone"));
        write_unflushed(tree / "dir" / "new", "unflushed");
        ASSERT_FALSE(remove_path(tree / "dir" / "new"));
        ASSERT_FALSE(remove_path(tree / "dir"));
    });
    EXPECT_FALSE(fs::exists(kept / "gone"));
    EXPECT_FALSE(fs::exists(kept / "dir"));
    EXPECT_EQ(read_bytes(tree / "gone"), "there before");
    EXPECT_TRUE(fs::is_directory(tree / "dir"));
    // Created and removed with nothing flushed: it never reached the disk.
    EXPECT_FALSE(fs::exists(tree / "dir" / "new"));
}

TEST_F(PowerLoss, BytesAddedToAKeptFileAreLostAndWhatWasThereStays) {
    write_bytes(tree / "partial", "kept part");
    const fs::path kept = lose_power([&] {
        output_file file;
        // Opening notes the 9 bytes already there as durable, so the 9 added later are the ones
        // cut.
        ASSERT_FALSE(open_to_continue(tree / "partial", file));
        char buffer[64];
        std::size_t got = 0;
        // The buffer is larger than the file, so the read passes all its bytes and the write lands
        // behind them.
        ASSERT_FALSE(file.read(buffer, sizeof buffer, got));
        ASSERT_FALSE(file.write(" and more", 9));
        ASSERT_FALSE(file.close());
    });
    EXPECT_EQ(read_bytes(kept / "partial"), "kept part");
    // No name changed, so there is nothing to undo and this image equals the kept one.
    EXPECT_EQ(read_bytes(tree / "partial"), "kept part");
}

}  // namespace
}  // namespace tessary::install::sweep
