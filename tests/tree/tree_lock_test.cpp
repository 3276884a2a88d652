// The tree lock and the engine constructor that takes it.
// Locks are per process, so the other holder is always a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "app/install_engine.hpp"
#include "tree/layout.hpp"
#include "tree/tree_lock.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh, existing root. The trees below it are not created, so tests can see
// whether taking the lock creates them.
class tree_lock_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("tessary-lock-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

// A child process that holds the lock of tree until told to go.
class other_holder {
public:
    explicit other_holder(const fs::path& tree) {
        // The child reports through "ready" whether it got the lock, and waits on "go" until the
        // parent closes its end.
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child closes the ends it does not use. This matters for the write end of "go": while
        // the child held a copy itself, its read would never see the end of the pipe.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            tree_lock lock;
            const char ok = acquire_tree_lock(lock, tree).ok() ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            // Nothing is ever sent; the read returns when the parent closes the pipe. The child
            // then leaves through _exit, which runs no destructors or exit handlers copied from
            // the test process, and the lock goes with the process.
            char c;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char ok = 0;
        // Waits until the child has tried to lock, so held() is settled when the constructor
        // returns. If the child dies first, the read meets the end of the pipe and the lock counts
        // as not held.
        if (::read(ready[0], &ok, 1) != 1) ok = 0;
        ::close(ready[0]);
        held_ = ok == 'y';
    }
    ~other_holder() { release(); }
    bool held() const { return held_; }
    // Closing the pipe lets the child go, and waiting for its exit ensures that the lock is free
    // on return. The pid is then reset, so the destructor does nothing after an explicit call.
    void release() {
        if (pid_ <= 0) return;
        ::close(go_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

// Whether a fresh process can take the lock right now.
bool another_process_can_lock(const fs::path& tree) {
    // A child is needed because a second attempt from this process would not conflict with its own
    // lock. Its exit status carries the answer, and whatever it locked is free again once it has
    // been waited for.
    const pid_t pid = ::fork();
    if (pid == 0) {
        tree_lock lock;
        ::_exit(acquire_tree_lock(lock, tree).ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as "cannot lock".
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(tree_lock_test, first_use_creates_the_tree_and_an_empty_lock_file) {
    const fs::path tree = root_ / "deep" / "er" / "shared";
    tree_lock lock;
    EXPECT_FALSE(lock.held());
    const status s = acquire_tree_lock(lock, tree);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_TRUE(fs::is_regular_file(tree / ".lock"));
    EXPECT_EQ(fs::file_size(tree / ".lock"), 0u);
    EXPECT_FALSE(another_process_can_lock(tree));
    // Releasing frees the lock but leaves the file in place, as the last check shows.
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(another_process_can_lock(tree));
    EXPECT_TRUE(fs::exists(tree / ".lock"));
}

TEST_F(tree_lock_test, existing_lock_file_is_kept_as_it_is) {
    const fs::path tree = root_ / "static";
    fs::create_directories(tree);
    // The temporary stream is closed at the end of this statement, so the five bytes of "stale"
    // are on disk before the lock is taken. The size of 5 afterwards shows that the file was not
    // truncated.
    std::ofstream(tree / ".lock") << "stale";
    tree_lock lock;
    ASSERT_TRUE(acquire_tree_lock(lock, tree).ok());
    EXPECT_EQ(fs::file_size(tree / ".lock"), 5u);
}

TEST_F(tree_lock_test, held_by_another_process) {
    const fs::path tree = root_ / "shared";
    other_holder holder(tree);
    ASSERT_TRUE(holder.held());
    tree_lock lock;
    const status s = acquire_tree_lock(lock, tree);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "another tessary-install is using " + path_text(tree));
    EXPECT_FALSE(lock.held());
    // The other variant is free.
    tree_lock other;
    EXPECT_TRUE(acquire_tree_lock(other, root_ / "static").ok());
    holder.release();
    // The handle that failed before can be used again as soon as the other process is gone.
    EXPECT_TRUE(acquire_tree_lock(lock, tree).ok());
    EXPECT_TRUE(lock.held());
}

TEST_F(tree_lock_test, moving_the_handle_keeps_the_lock) {
    const fs::path tree = root_ / "shared";
    tree_lock lock;
    ASSERT_TRUE(acquire_tree_lock(lock, tree).ok());
    tree_lock moved = std::move(lock);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(another_process_can_lock(tree));
    { tree_lock sink = std::move(moved); }
    // "sink" took the lock over and was destroyed at its closing brace, so the lock is free
    // although "moved" is still in scope.
    EXPECT_TRUE(another_process_can_lock(tree));
}

TEST_F(tree_lock_test, tree_blocked_by_a_file) {
    const fs::path tree = root_ / "shared";
    std::ofstream(tree) << "x";
    tree_lock lock;
    const status s = acquire_tree_lock(lock, tree);
    ASSERT_FALSE(s.ok());
    // Only the start of the message is fixed. The reason after it comes from the system, so the
    // test just requires that some text follows.
    const std::string prefix = "cannot create tree \"" + path_text(tree) + "\": ";
    EXPECT_EQ(s.error().substr(0, prefix.size()), prefix);
    EXPECT_GT(s.error().size(), prefix.size());
    EXPECT_FALSE(lock.held());
}

TEST_F(tree_lock_test, lock_file_that_cannot_be_opened) {
    const fs::path tree = root_ / "shared";
    fs::create_directories(tree / ".lock");  // a directory where the file belongs
    tree_lock lock;
    const status s = acquire_tree_lock(lock, tree);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "cannot create lock file \"" + path_text(tree / ".lock") + "\"");
}

TEST_F(tree_lock_test, failed_acquisition_empties_the_slot) {
    tree_lock lock;
    // The slot starts out holding a lock. The failed attempt on another tree must give that one up
    // too, so the shared tree becomes free.
    ASSERT_TRUE(acquire_tree_lock(lock, root_ / "shared").ok());
    std::ofstream(root_ / "blocked") << "x";
    EXPECT_FALSE(acquire_tree_lock(lock, root_ / "blocked").ok());
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(another_process_can_lock(root_ / "shared"));
}

TEST_F(tree_lock_test, engine_takes_the_lock_for_its_lifetime) {
    {
        install_engine engine(root_, "static", global_options{});
        EXPECT_EQ(engine.root, root_);
        EXPECT_EQ(engine.tree, root_ / "static");
        EXPECT_EQ(engine.variant, "static");
        EXPECT_TRUE(engine.lock.held());
        // Six connections is the value when the options do not set one.
        EXPECT_EQ(engine.options.connections, std::optional<std::uint64_t>(6));
        EXPECT_FALSE(another_process_can_lock(root_ / "static"));
        EXPECT_TRUE(another_process_can_lock(root_ / "shared"));
    }
    EXPECT_TRUE(another_process_can_lock(root_ / "static"));
    EXPECT_EQ(fs::file_size(root_ / "static" / ".lock"), 0u);
}

TEST_F(tree_lock_test, engine_turns_failures_into_runtime_errors) {
    // The child holds the lock before the engine is built, so the constructor has to fail, and the
    // lock's error text becomes the text of the exception.
    other_holder holder(root_ / "shared");
    ASSERT_TRUE(holder.held());
    try {
        install_engine engine(root_, "shared", global_options{});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "another tessary-install is using " + path_text(root_ / "shared"));
    }
    try {
        install_engine engine(root_, "Static", global_options{});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "unknown variant 'Static' (expected shared or static)");
    }
    // The variant is checked before anything is created, so a wrong name leaves no directory
    // behind.
    EXPECT_FALSE(fs::exists(root_ / "Static"));
}

}  // namespace
}  // namespace tessary::install
