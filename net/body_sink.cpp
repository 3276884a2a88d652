#include "net/body_sink.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "common/file_system.hpp"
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
                                       body_limit limit, bool size_known)
    : file_(destination, download_temporary_path(destination),
            !expected_sha256.empty() && size_known ? when_interrupted::keep : when_interrupted::remove,
            // An archive with a digest is hashed by every later run before
            // it is used, so a copy that a power loss damaged is fetched
            // again, never unpacked; one without is trusted as it lies.
            expected_sha256.empty() ? durability::flushed : durability::checked_on_use),
      expected_sha256_(std::move(expected_sha256)),
      limit_(std::move(limit)),
      resumable_(!expected_sha256_.empty() && size_known),
      writer_([this](std::string_view bytes) {
          if (file_.write(bytes)) return false;
          if (hasher_) hasher_->update(bytes.data(), bytes.size());
          return true;
      }) {}

std::optional<sink_error> verified_file_sink::begin(std::uint64_t announced) {
    writer_.reset();
    kept_ = 0;
    received_ = 0;
    if (limit_.bytes != 0) {
        if (auto refused = limit_.check(announced)) return refused;
    }
    (void)make_directories(file_.destination().parent_path());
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
    // Written and hashed beside the next bytes' arrival; a write that failed
    // is told at the next piece, or by verify.
    if (!writer_.push({bytes, size})) return disk_write_failed();
    return std::nullopt;
}

std::optional<sink_error> verified_file_sink::verify() {
    if (!writer_.drain()) {
        discard();
        return disk_write_failed();
    }
    if (!hasher_) return std::nullopt;
    // The digest of the bytes as they were written; a file that fails here
    // is no use to a later attempt and goes at once.
    const auto digest = hasher_->finish();
    hasher_.reset();
    sink_error error;
    if (!digest) {
        error = {digest.error(), true};
    } else if (*digest != expected_sha256_) {
        error = {"sha256 mismatch " + path_text(file_.destination().filename()), true};
    } else {
        return std::nullopt;
    }
    discard();
    return error;
}

std::optional<sink_error> verified_file_sink::finish() {
    if (auto refused = verify()) return refused;
    // A write lost at close must fail here rather than pass as a good file.
    if (file_.close()) {
        discard();
        return disk_write_failed();
    }
    if (file_.commit()) {
        discard();
        return sink_error{"rename failed: " + path_text(file_.destination()), false};
    }
    return std::nullopt;
}

void verified_file_sink::discard() {
    writer_.reset();
    file_.discard();
    hasher_.reset();
    kept_ = 0;
}

std::uint64_t verified_file_sink::resume_point() {
    writer_.reset();
    kept_ = 0;
    if (!resumable_) return 0;
    // A file the limit already rules out is not worth reading through.
    std::uint64_t size = 0;
    if (!regular_file_size(file_.temporary(), size) && limit_.bytes != 0 && size >= limit_.bytes) {
        discard();
        return 0;
    }
    hasher_.emplace();
    std::uint64_t kept = 0;
    const auto hash = [&](std::string_view bytes) {
        hasher_->update(bytes.data(), bytes.size());
        kept += bytes.size();
    };
    if (file_.open_kept(hash)) {
        // Nothing there, or nothing usable; begin replaces whatever it is.
        hasher_.reset();
        return 0;
    }
    if (kept == 0 || (limit_.bytes != 0 && kept >= limit_.bytes)) {
        discard();
        return 0;
    }
    kept_ = kept;
    return kept_;
}

bool verified_file_sink::continues(const content_range& range) const {
    if (kept_ == 0 || range.first != kept_) return false;
    return !range.total || limit_.bytes == 0 || *range.total == limit_.bytes;
}

std::optional<sink_error> verified_file_sink::resume(std::uint64_t announced) {
    received_ = kept_;
    if (limit_.bytes != 0) {
        if (auto refused = limit_.check(kept_ + announced)) return refused;
    }
    return std::nullopt;
}

void verified_file_sink::keep() {
    if (!resumable_) return discard();
    // What reached the file is kept; the next attempt hashes it again.
    (void)writer_.drain();
    file_.keep();
    hasher_.reset();
    kept_ = 0;
}

std::filesystem::path download_temporary_path(const std::filesystem::path& dest) {
    std::filesystem::path temporary = dest.parent_path() / ".tmp.";
    temporary += dest.filename();
    return temporary;
}

}  // namespace tessary::install
