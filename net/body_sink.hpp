#pragma once
// Where the body of a successful response goes. A session calls begin when a
// 200 header arrives, append for every chunk, then finish when the message is
// complete, or discard when the attempt fails (another attempt may follow).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/staged_file.hpp"
#include "common/sha256.hpp"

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
// `expected_sha256` (no check when that is empty). Every failure removes
// the temporary file; an existing destination is untouched until the rename.
class verified_file_sink final : public body_sink {
public:
    verified_file_sink(std::filesystem::path destination, std::string expected_sha256, body_limit limit = {});
    std::optional<sink_error> begin(std::uint64_t announced) override;
    std::optional<sink_error> append(const char* bytes, std::size_t size) override;
    std::optional<sink_error> finish() override;
    void discard() override;

private:
    staged_file file_;
    std::string expected_sha256_;
    body_limit limit_;
    std::uint64_t received_ = 0;
    std::optional<sha256_hasher> hasher_;
};

// Where a download to `dest` is written before it is verified and renamed:
// ".tmp." + file name, in the same directory.
std::filesystem::path download_temporary_path(const std::filesystem::path& dest);

}  // namespace tessary::install
