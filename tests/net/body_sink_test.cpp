#include "net/body_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/file_faults.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using testing::injected_fault;
using testing::read_bytes;
using testing::scratch_dir;
using testing::write_bytes;

// sha256("abc")
const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// One attempt as a session makes it: begin, the body in two chunks, finish;
// the first error ends it with discard.
std::optional<sink_error> attempt(body_sink& sink, std::string_view body) {
    std::optional<sink_error> error = sink.begin(body.size());
    if (!error) error = sink.append(body.data(), 1);
    if (!error) error = sink.append(body.data() + 1, body.size() - 1);
    if (!error) error = sink.finish();
    if (error) sink.discard();
    return error;
}

struct file_sink : ::testing::Test {
    scratch_dir dir;
    fs::path destination = dir.path() / "packages" / "sub" / "p.7z";
    fs::path temporary = dir.path() / "packages" / "sub" / ".tmp.p.7z";
};

// A body with a digest is placed without flushing: every later use hashes
// it again. One without goes to the disk, file and rename, before it counts.
TEST_F(file_sink, places_a_verified_body_and_creates_missing_directories) {
    std::atomic<int> flushes{0};
    const file_fault_hook previous = set_file_fault_hook([&](file_operation operation, const fs::path&) {
        if (operation == file_operation::flush) ++flushes;
        return std::error_code{};
    });
    verified_file_sink sink(destination, abc_digest);
    EXPECT_FALSE(attempt(sink, "abc"));
    EXPECT_EQ(read_bytes(destination), "abc");
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(flushes.load(), 0);

    verified_file_sink unchecked(destination, "");
    EXPECT_FALSE(attempt(unchecked, "anything"));
    EXPECT_EQ(read_bytes(destination), "anything");
    EXPECT_EQ(flushes.load(), 2);
    set_file_fault_hook(previous);
}

TEST_F(file_sink, failures_keep_the_old_file_remove_the_temporary_and_say_whether_to_retry) {
    struct failure_case {
        const char* name;
        std::optional<file_operation> operation;
        std::string expected_digest;
        std::string message;
        bool retryable;
    };
    const failure_case cases[] = {
        {"mismatch", std::nullopt, std::string(64, '0'), "sha256 mismatch p.7z", true},
        {"create", file_operation::create, abc_digest, "cannot write " + path_text(temporary), false},
        {"write", file_operation::write, abc_digest, "disk write failed", false},
        {"close", file_operation::close, abc_digest, "disk write failed", false},
        {"rename", file_operation::rename, abc_digest, "rename failed: " + path_text(destination), false},
    };
    fs::create_directories(destination.parent_path());
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(destination, "previous");
        std::optional<injected_fault> fault;
        if (c.operation) fault.emplace(*c.operation, 1);
        verified_file_sink sink(destination, c.expected_digest);
        const auto error = attempt(sink, "abc");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, c.message);
        EXPECT_EQ(error->retryable, c.retryable);
        EXPECT_EQ(read_bytes(destination), "previous");
        EXPECT_FALSE(fs::exists(temporary));
    }
}

TEST_F(file_sink, a_new_attempt_starts_from_an_empty_file_and_a_fresh_digest) {
    verified_file_sink sink(destination, abc_digest);
    ASSERT_FALSE(sink.begin(0));
    ASSERT_FALSE(sink.append("xy", 2));
    sink.discard();
    EXPECT_FALSE(attempt(sink, "abc"));
    EXPECT_EQ(read_bytes(destination), "abc");
}

TEST_F(file_sink, a_kept_file_the_limit_rules_out_is_dropped_unread) {
    fs::create_directories(temporary.parent_path());
    for (const std::size_t size : {1000u, 5000u}) {
        SCOPED_TRACE(size);
        write_bytes(temporary, std::string(size, 'k'));
        injected_fault reads(file_operation::read, injected_fault::every_call, std::errc::io_error, temporary);
        verified_file_sink sink(destination, abc_digest, body_limit{1000, "https://example.invalid/p.7z"});
        EXPECT_EQ(sink.resume_point(), 0u);
        EXPECT_EQ(reads.calls(), 0);
        EXPECT_FALSE(fs::exists(temporary));
    }
}

// A limit that is only a ceiling would let a partial grow to it, hashed
// again by every run: such a body is neither continued nor kept.
TEST_F(file_sink, without_a_known_size_nothing_is_kept_or_continued) {
    fs::create_directories(temporary.parent_path());
    write_bytes(temporary, "ab");
    injected_fault reads(file_operation::read, injected_fault::every_call, std::errc::io_error, temporary);
    verified_file_sink sink(destination, abc_digest, body_limit{1000, "https://example.invalid/p.7z"}, false);
    EXPECT_EQ(sink.resume_point(), 0u);
    EXPECT_EQ(reads.calls(), 0);
    ASSERT_FALSE(sink.begin(0));
    ASSERT_FALSE(sink.append("ab", 2));
    sink.keep();
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(memory_sink, delivers_only_a_finished_body) {
    std::string out = "unchanged";
    memory_sink sink(out, body_limit{1u << 20, "https://example.invalid/x"});
    ASSERT_FALSE(sink.begin(0));
    ASSERT_FALSE(sink.append("partial", 7));
    sink.discard();
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(attempt(sink, "whole"));
    EXPECT_EQ(out, "whole");
}

}  // namespace
}  // namespace tessary::install
