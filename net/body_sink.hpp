#pragma once
// Where the body of a successful response goes. Before each attempt a
// session asks for the resume point; it calls begin when a 200 header
// arrives (or resume when a 206 continues the kept bytes), append for every
// chunk, then finish when the message is complete. A failed attempt ends
// with keep when another attempt may follow, else with discard.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/sha256.hpp"
#include "common/staged_file.hpp"
#include "net/content_range.hpp"
#include "net/write_behind.hpp"

namespace tessary::install {

struct sink_error {
    std::string message;
    bool retryable = false;  // whether a fresh attempt may fix it
};

class body_sink {
public:
    virtual ~body_sink() = default;
    // `announced` is the Content-Length, 0 when none was sent.
    virtual std::optional<sink_error> begin(std::uint64_t announced) = 0;
    virtual std::optional<sink_error> append(const char* bytes, std::size_t size) = 0;
    virtual std::optional<sink_error> finish() = 0;
    virtual void discard() = 0;
    // Before finish, on the thread that received the body: the checks whose
    // failure another attempt may mend. What finish does after them may be
    // slow, but is never worth another attempt.
    virtual std::optional<sink_error> verify() { return std::nullopt; }

    // How many bytes of the body earlier attempts (or runs) left that this
    // attempt may continue after; 0 when it must ask for the whole body.
    virtual std::uint64_t resume_point() { return 0; }
    // Whether a partial answer holding `range` continues exactly those bytes.
    virtual bool continues(const content_range&) const { return false; }
    // Instead of begin, when the answer continues the kept bytes;
    // `announced` counts only the rest.
    virtual std::optional<sink_error> resume(std::uint64_t) { return sink_error{"nothing to resume", false}; }
    // Ends a failed attempt, leaving what arrived for the next where the
    // sink can continue it.
    virtual void keep() { discard(); }
};

// A body larger than `limit` bytes is refused as soon as its Content-Length
// or the bytes received say so, with a message naming `source` (the URL).
// For a file, a limit of 0 means none.
struct body_limit {
    std::uint64_t bytes = 0;
    std::string source;

    std::optional<sink_error> check(std::uint64_t size) const;
};

// Collects the body in memory, at most limit.bytes of it, and moves it into
// the caller's string on finish; the string is left alone by failed attempts.
class memory_sink final : public body_sink {
public:
    memory_sink(std::string& destination, body_limit limit)
        : destination_(destination), limit_(std::move(limit)) {}
    std::optional<sink_error> begin(std::uint64_t announced) override;
    std::optional<sink_error> append(const char* bytes, std::size_t size) override;
    std::optional<sink_error> finish() override;
    void discard() override;

private:
    std::string& destination_;
    body_limit limit_;
    std::string body_;
};

// Writes the body to download_temporary_path(destination), hashing it as it
// arrives, and renames it over `destination` only when its digest equals
// `expected_sha256` (no check when that is empty). An existing destination
// is untouched until the rename.
//
// With a digest, a partial body is kept in the temporary by keep() and by
// an interrupted run, and a later sink for the same destination continues
// it: the kept bytes are hashed first and the whole file is checked. A
// wrong digest, a body over the limit and discard() remove the temporary.
// Without a digest nothing is kept, since a joined file could not be checked,
// and neither is anything when the limit is a ceiling rather than the
// file's known size (`size_known` false): such a partial could grow up to
// the ceiling and would be hashed again by every run.
class verified_file_sink final : public body_sink {
public:
    verified_file_sink(std::filesystem::path destination, std::string expected_sha256, body_limit limit = {},
                       bool size_known = true);
    std::optional<sink_error> begin(std::uint64_t announced) override;
    std::optional<sink_error> append(const char* bytes, std::size_t size) override;
    std::optional<sink_error> verify() override;
    std::optional<sink_error> finish() override;
    void discard() override;
    // Kept bytes longer than the limit (or as long: nothing is left to ask
    // for) are dropped unread, and so is an empty or unreadable temporary.
    std::uint64_t resume_point() override;
    // The range starts where the kept bytes end and its total, when given,
    // agrees with a non-zero limit.
    bool continues(const content_range& range) const override;
    std::optional<sink_error> resume(std::uint64_t announced) override;
    void keep() override;

private:
    staged_file file_;
    std::string expected_sha256_;
    body_limit limit_;
    bool resumable_;  // a digest and a known size: partial bodies are kept
    std::uint64_t kept_ = 0;      // bytes found in the temporary at the resume point
    std::uint64_t received_ = 0;  // the whole file, kept bytes included
    std::optional<sha256_hasher> hasher_;
    // Writes and hashes what arrives; last, so that it stops before the file goes.
    write_behind writer_;
};

// Where a download to `dest` is written before it is verified and renamed:
// ".tmp." + file name, in the same directory.
std::filesystem::path download_temporary_path(const std::filesystem::path& dest);

}  // namespace tessary::install
