/*
 * Runs the file operations against a real scratch directory and checks both their results and what
 * they leave on disk. The calls under test report a std::error_code, so EXPECT_FALSE on such a
 * call means it succeeded and EXPECT_TRUE that it failed. Failures a disk would not give on demand
 * come from one shared fault hook, set through injected_fault and held_file, which is asked before
 * the real operation happens. The hook, the retry setting and the set-aside directory outlive a
 * single call, so a test scopes them to an object whose destructor puts them back.
 */
#include "common/file_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/file_faults.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using testing::injected_fault;
using testing::read_bytes;
using testing::scratch_dir;
using testing::write_bytes;

// Takes a file through create, write, flush and close and returns the first error, so a fault
// injected into one of these steps comes back unchanged. The result of close is returned too,
// because a write can still fail there.
std::error_code write_whole(const fs::path& path, creation mode, std::string_view bytes) {
    output_file file;
    if (auto error = create_file(path, mode, file)) return error;
    if (auto error = file.write(bytes.data(), bytes.size())) return error;
    if (auto error = file.flush_to_disk()) return error;
    return file.close();
}

TEST(file_system, exclusive_creation_refuses_anything_there_and_truncation_replaces) {
    scratch_dir dir;
    const fs::path file = dir.path() / "f";
    ASSERT_FALSE(write_whole(file, creation::exclusive, "first, longer"));
    EXPECT_EQ(write_whole(file, creation::exclusive, "x"), std::errc::file_exists);
    // A dangling link counts as something there. Exclusive creation must refuse it and must not
    // create the file the link points to.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_EQ(write_whole(dir.path() / "dangling", creation::exclusive, "x"), std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    // The new text is shorter on purpose: without truncation the first six bytes would be
    // overwritten and the file would read "second longer".
    ASSERT_FALSE(write_whole(file, creation::truncate, "second"));
    EXPECT_EQ(read_bytes(file), "second");
    EXPECT_EQ(write_whole(dir.path() / "missing" / "f", creation::truncate, "x"),
              std::errc::no_such_file_or_directory);
}

TEST(file_system, rename_replaces_and_remove_takes_files_links_and_empty_directories) {
    scratch_dir dir;
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    write_bytes(a, "new");
    write_bytes(b, "old");
    ASSERT_FALSE(rename_over(a, b));
    EXPECT_EQ(read_bytes(b), "new");
    EXPECT_FALSE(fs::exists(a));
    // The first rename took the source away, so repeating it has nothing to move and must fail.
    EXPECT_TRUE(rename_over(a, b));

    fs::create_symlink(b, dir.path() / "link");
    fs::create_directories(dir.path() / "empty");
    fs::create_directories(dir.path() / "full" / "x");
    // A name that was never there is also removed with success, so a removal can be repeated
    // without harm.
    for (const char* name : {"link", "empty", "never-there"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(remove_path(dir.path() / name));
        // symlink_status looks at the name itself. Following links here could report a leftover
        // dangling link as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / name)));
    }
    // The removed link pointed at b, so intact content shows that the link went and not its
    // target.
    EXPECT_EQ(read_bytes(b), "new");
    // Removal is not recursive: "full" still holds "x" and has to be refused.
    EXPECT_TRUE(remove_path(dir.path() / "full"));
    EXPECT_FALSE(remove_path(b));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(flush_directory(dir.path()));
}

TEST(file_system, links_are_read_and_classified_without_being_followed) {
    scratch_dir dir;
    write_bytes(dir.path() / "file", "x");
    fs::create_directories(dir.path() / "dir");
    fs::create_symlink("dir", dir.path() / "to-dir");
    fs::create_symlink("../elsewhere/none", dir.path() / "dangling");

    fs::path target;
    ASSERT_FALSE(read_link(dir.path() / "dangling", target));
    EXPECT_EQ(target, "../elsewhere/none");
    EXPECT_TRUE(read_link(dir.path() / "file", target));

    // What is there itself, and what it stands for with links followed.
    const std::tuple<const char*, path_kind, path_kind> cases[] = {
        {"file", path_kind::file, path_kind::file},
        {"dir", path_kind::directory, path_kind::directory},
        {"to-dir", path_kind::link, path_kind::directory},
        {"dangling", path_kind::link, path_kind::none},
        {"missing", path_kind::none, path_kind::none},
        {"file/below", path_kind::none, path_kind::none},
    };
    // The row "file/below" asks for a name beneath a regular file. The functions must report that
    // as none with no error, just like a missing name.
    for (const auto& [name, itself, followed] : cases) {
        SCOPED_TRACE(name);
        // No row expects other, so a function that returns success without setting the kind is
        // caught. It is set again before the second call for the same reason.
        path_kind kind = path_kind::other;
        ASSERT_FALSE(link_status(dir.path() / name, kind));
        EXPECT_EQ(kind, itself);
        kind = path_kind::other;
        ASSERT_FALSE(target_status(dir.path() / name, kind));
        EXPECT_EQ(kind, followed);
    }
}

TEST(file_system, a_file_is_read_in_blocks_and_a_directory_listed) {
    scratch_dir dir;
    const std::string bytes = std::string(100'000, 'a') + "end";
    write_bytes(dir.path() / "big", bytes);
    fs::create_directories(dir.path() / "sub");
    std::string read;
    std::size_t blocks = 0;
    const auto add = [&](const char* block, std::size_t size) {
        read.append(block, size);
        ++blocks;
    };
    ASSERT_FALSE(read_in_blocks(dir.path() / "big", add));
    EXPECT_EQ(read, bytes);
    // The 100,003 bytes arrive in two calls, so at least one block holds 50,002 bytes or more, and
    // the end of the file does not produce an extra empty call.
    EXPECT_EQ(blocks, 2u);
    EXPECT_TRUE(read_in_blocks(dir.path() / "sub", add)) << "a directory is no file to read";
    EXPECT_TRUE(read_in_blocks(dir.path() / "missing", add));
    {
        // The first block is read and handed over, then the second read fails. The error must come
        // back even though part of the content was already delivered.
        injected_fault fault(file_operation::read, 2);
        EXPECT_EQ(read_in_blocks(dir.path() / "big", add), std::errc::io_error);
    }

    std::vector<fs::path> names;
    ASSERT_FALSE(list_directory(dir.path(), names));
    std::sort(names.begin(), names.end());
    // Entries come back as bare names without the directory, in no promised order, hence the sort.
    EXPECT_EQ(names, (std::vector<fs::path>{"big", "sub"}));
    // The vector still holds two names from the call before, so an empty result shows that the
    // list is replaced and not appended to.
    ASSERT_FALSE(list_directory(dir.path() / "sub", names));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(list_directory(dir.path() / "big", names));
}

TEST(file_system, an_injected_fault_fails_only_the_chosen_call_and_does_nothing) {
    scratch_dir dir;
    {
        // Only the second create fails. The count still reaches 3, because calls before and after
        // the fault, and the failed one itself, are all counted.
        injected_fault fault(file_operation::create, 2, std::errc::no_space_on_device);
        EXPECT_FALSE(write_whole(dir.path() / "one", creation::truncate, "1"));
        EXPECT_EQ(write_whole(dir.path() / "two", creation::truncate, "2"), std::errc::no_space_on_device);
        EXPECT_FALSE(write_whole(dir.path() / "three", creation::truncate, "3"));
        EXPECT_EQ(fault.calls(), 3);
        EXPECT_FALSE(fs::exists(dir.path() / "two"));
    }
    {
        // With a path given, calls on other paths do not use up the count: renaming "one" passes,
        // and the first rename of "three" is the one that fails. For a rename the hook is given
        // the source path.
        injected_fault fault(file_operation::rename, 1, std::errc::permission_denied, dir.path() / "three");
        EXPECT_FALSE(rename_over(dir.path() / "one", dir.path() / "uno"));
        EXPECT_EQ(rename_over(dir.path() / "three", dir.path() / "tres"), std::errc::permission_denied);
        EXPECT_TRUE(fs::exists(dir.path() / "three"));
    }
    EXPECT_FALSE(rename_over(dir.path() / "three", dir.path() / "tres"));  // the hook went with its owner
    // A failed close still releases the file; nothing is left open to close again.
    output_file file;
    ASSERT_FALSE(create_file(dir.path() / "four", creation::truncate, file));
    {
        injected_fault fault(file_operation::close, 1);
        EXPECT_EQ(file.close(), std::errc::io_error);
    }
    EXPECT_FALSE(file.is_open());
    // Closing a file that is already closed is a success, not an error.
    EXPECT_FALSE(file.close());
}

// Another program holding a file, as the seam sees it: the chosen operation
// on `held` fails as in use while `still_held` says so.
class held_file {
public:
    // Installs the refusing hook and keeps the one it replaced. The hook captures this, so the
    // object must stay where it is for as long as the hook is set.
    held_file(file_operation operation, fs::path held) {
        previous_ = set_file_fault_hook([this, operation, held = std::move(held)](file_operation called,
                                                                                 const fs::path& path) {
            if (called != operation || path != held || !still_held) return std::error_code{};
            ++refusals;
            return std::make_error_code(std::errc::text_file_busy);
        });
        // Two further tries with no wait between them: a file that stays held is refused 1 + 2 = 3
        // times, and the test does not sleep.
        retry_ = set_in_use_retry({2, std::chrono::milliseconds(0)});
    }
    // Puts back the earlier hook and retry setting, but resets the set-aside directory to none
    // instead of restoring it. A test with a second holder must therefore set that directory again
    // if it needs one.
    ~held_file() {
        set_file_fault_hook(std::move(previous_));
        set_in_use_retry(retry_);
        set_aside_directory({});
    }
    bool still_held = true;
    int refusals = 0;

private:
    file_fault_hook previous_;
    in_use_retry retry_;
};

// Returns the content of the entries, not their names, so a test need not know what a file is
// called once set aside. The order is unspecified, so compare more than one entry only after
// sorting.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(read_bytes(entry.path()));
    return names;
}

TEST(file_system, a_held_file_is_tried_again_then_set_aside_and_cleared_once_free) {
    scratch_dir dir;
    const fs::path file = dir.path() / "tool.dll";
    const fs::path aside = dir.path() / "cache" / ".aside";
    write_bytes(file, "old");
    {
        // Nowhere to set it aside: the refusal stands after every try.
        held_file holder(file_operation::remove, file);
        EXPECT_EQ(remove_path(file), std::errc::text_file_busy);
        EXPECT_EQ(holder.refusals, 3);
        EXPECT_EQ(read_bytes(file), "old");

        set_aside_directory(aside);
        // The holder refuses removal only, so the file can still be moved away. Neither "cache"
        // nor ".aside" exists yet; both have to be made on the way.
        EXPECT_FALSE(remove_path(file));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(entries_of(aside), std::vector<std::string>{"old"});
        {
            // While the set-aside file is itself still in use, clearing must leave it for a later
            // attempt.
            injected_fault still_held(file_operation::remove, injected_fault::every_call,
                                      std::errc::text_file_busy);
            clear_set_aside(aside);
        }
        EXPECT_EQ(entries_of(aside), std::vector<std::string>{"old"});
    }
    {
        // A file let go between two tries is removed in place.
        write_bytes(file, "again");
        held_file holder(file_operation::remove, file);
        // The inner call takes the holder's hook out and the outer one installs a wrapper around
        // it. The first refusal clears still_held, so the second try goes through: one refusal in
        // all. No set-aside directory is set here, so success means a real removal.
        set_file_fault_hook([&holder, inner = set_file_fault_hook({})](file_operation op, const fs::path& path) {
            const std::error_code error = inner(op, path);
            if (error) holder.still_held = false;
            return error;
        });
        EXPECT_FALSE(remove_path(file));
        EXPECT_EQ(holder.refusals, 1);
        EXPECT_FALSE(fs::exists(file));
    }
    clear_set_aside(aside);
    // Once the last file is free, the directory itself goes as well, but its parent stays.
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(aside.parent_path()));
}

TEST(file_system, a_held_file_in_the_way_of_a_rename_goes_aside_and_a_held_source_does_not) {
    scratch_dir dir;
    const fs::path fresh = dir.path() / ".tmp.tool.exe";
    const fs::path target = dir.path() / "tool.exe";
    const fs::path aside = dir.path() / ".aside";
    write_bytes(fresh, "new");
    write_bytes(target, "old");
    {
        // The rename is refused while the old file is at the target's name.
        held_file holder(file_operation::rename, fresh);
        set_file_fault_hook([&holder, &target, inner = set_file_fault_hook({})](file_operation op, const fs::path& path) {
            // Looks again before each operation, so the refusal ends as soon as the target has
            // been moved aside. That move passes because the holder refuses only renames whose
            // source is the fresh file.
            holder.still_held = fs::exists(target);
            return inner(op, path);
        });
        set_aside_directory(aside);
        EXPECT_FALSE(rename_over(fresh, target));
        EXPECT_EQ(read_bytes(target), "new");
        EXPECT_EQ(entries_of(aside), std::vector<std::string>{"old"});
    }
    {
        // Nothing in the way: the source itself is held and stays an error.
        write_bytes(fresh, "newer");
        fs::remove(target);
        held_file holder(file_operation::rename, fresh);
        set_aside_directory(aside);
        EXPECT_EQ(rename_over(fresh, target), std::errc::text_file_busy);
        EXPECT_EQ(read_bytes(fresh), "newer");
        EXPECT_FALSE(fs::exists(target));

        // A file in the way of a held source is put back, never lost.
        write_bytes(target, "kept");
        EXPECT_EQ(rename_over(fresh, target), std::errc::text_file_busy);
        EXPECT_EQ(read_bytes(target), "kept");
        // The aside directory still holds just the old file from the first block, so "kept" was
        // moved back and not copied.
        EXPECT_EQ(entries_of(aside), std::vector<std::string>{"old"});
    }
    // Any other failure is not tried again.
    injected_fault fault(file_operation::remove, injected_fault::every_call, std::errc::permission_denied);
    // The retry is for files in use. A denied permission must come back after a single call.
    EXPECT_EQ(remove_path(fresh), std::errc::permission_denied);
    EXPECT_EQ(fault.calls(), 1);
}

}  // namespace
}  // namespace tessary::install
