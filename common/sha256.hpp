#pragma once
// SHA-256 of a file as lowercase hex: the only integrity check on archives.
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"

struct evp_md_ctx_st;

namespace tessary::install {

// An incremental SHA-256, for bytes that pass through memory anyway (a
// download is hashed as it arrives rather than read back from disk).
class sha256_hasher {
public:
    sha256_hasher();
    ~sha256_hasher();
    sha256_hasher(const sha256_hasher&) = delete;
    sha256_hasher& operator=(const sha256_hasher&) = delete;

    void update(const void* bytes, std::size_t length);
    // Lowercase hex of everything added; called once. The first failure of
    // any step is reported here with the same messages as sha256_file.
    result<std::string> finish();

private:
    evp_md_ctx_st* context_;
    // The first failure, kept until finish() reports it.
    const char* error_ = nullptr;
};

// Reads the file once in 64 KiB blocks; "cannot read <path>" when it cannot be opened.
result<std::string> sha256_file(const std::filesystem::path& path);

std::string hex_lower(const unsigned char* bytes, std::size_t length);

}  // namespace tessary::install
