#include "net/body_sink.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "common/path_text.hpp"

namespace tessary::install {
namespace {

// A server's Content-Length alone must not make us reserve much memory up
// front; up to the limit, the string just grows as the body arrives.
constexpr std::uint64_t memory_reserve_cap = 64ull * 1024 * 1024;

sink_error disk_write_failed() { return {"disk write failed", false}; }

}  // namespace

std::optional<sink_error> body_limit::check(std::uint64_t size) const {
    if (size <= bytes) return std::nullopt;
    // A server that sends too much will do so again: no retry.
    return sink_error{"download exceeds " + std::to_string(bytes) + " bytes: " + source, false};
}

std::optional<sink_error> memory_sink::begin(std::uint64_t announced) {
    body_.clear();
    if (auto refused = limit_.check(announced)) return refused;
    if (announced != 0) body_.reserve(std::min(announced, memory_reserve_cap));
    return std::nullopt;
}

std::optional<sink_error> memory_sink::append(const char* bytes, std::size_t size) {
    if (auto refused = limit_.check(body_.size() + size)) return refused;
    body_.append(bytes, size);
    return std::nullopt;
}

std::optional<sink_error> memory_sink::finish() {
    destination_ = std::move(body_);
    return std::nullopt;
}

void memory_sink::discard() { body_.clear(); }

verified_file_sink::verified_file_sink(std::filesystem::path destination, std::string expected_sha256,
                                       body_limit limit)
    : file_(destination, download_temporary_path(destination)),
      expected_sha256_(std::move(expected_sha256)),
      limit_(std::move(limit)) {}

std::optional<sink_error> verified_file_sink::begin(std::uint64_t announced) {
    received_ = 0;
    if (limit_.bytes != 0) {
        if (auto refused = limit_.check(announced)) return refused;
    }
    std::error_code ignored;
    std::filesystem::create_directories(file_.destination().parent_path(), ignored);
    if (file_.open()) return sink_error{"cannot write " + path_text(file_.temporary()), false};
    // Hashed as it arrives: reading the whole file back would cost as much again.
    if (!expected_sha256_.empty()) hasher_.emplace();
    return std::nullopt;
}

std::optional<sink_error> verified_file_sink::append(const char* bytes, std::size_t size) {
    received_ += size;
    if (limit_.bytes != 0) {
        if (auto refused = limit_.check(received_)) return refused;
    }
    if (file_.write({bytes, size})) return disk_write_failed();
    if (hasher_) hasher_->update(bytes, size);
    return std::nullopt;
}

std::optional<sink_error> verified_file_sink::finish() {
    // The digest covers the bytes as written, so a write lost at close must
    // fail here rather than pass as a good file.
    if (file_.close()) return disk_write_failed();
    if (hasher_) {
        const auto digest = hasher_->finish();
        hasher_.reset();
        if (!digest) return sink_error{digest.error(), true};
        if (*digest != expected_sha256_) {
            return sink_error{"sha256 mismatch " + path_text(file_.destination().filename()), true};
        }
    }
    if (file_.commit()) return sink_error{"rename failed: " + path_text(file_.destination()), false};
    return std::nullopt;
}

void verified_file_sink::discard() {
    file_.discard();
    hasher_.reset();
}

std::filesystem::path download_temporary_path(const std::filesystem::path& dest) {
    std::filesystem::path temporary = dest.parent_path() / ".tmp.";
    temporary += dest.filename();
    return temporary;
}

}  // namespace tessary::install
