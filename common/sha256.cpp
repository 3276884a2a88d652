#include "common/sha256.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>

#include "common/path_text.hpp"

namespace tessary::install {
namespace {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// Opens a regular file for raw reading; a directory counts as unreadable even
// where the platform lets it be opened.
std::unique_ptr<std::FILE, file_closer> open_raw(const std::filesystem::path& path) {
#ifdef _WIN32
    std::unique_ptr<std::FILE, file_closer> file(::_wfopen(path.c_str(), L"rb"));
#else
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    struct stat info {};
    if (file && (::fstat(::fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode))) file.reset();
#endif
    // Reads are whole 64 KiB blocks; a stdio buffer would only add a copy.
    if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

}  // namespace

std::string hex_lower(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

sha256_hasher::sha256_hasher() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
        error_ = "EVP_sha256 init failed";
}

sha256_hasher::~sha256_hasher() { EVP_MD_CTX_free(context_); }

void sha256_hasher::update(const void* bytes, std::size_t length) {
    if (error_ == nullptr && length != 0 && EVP_DigestUpdate(context_, bytes, length) != 1)
        error_ = "EVP_DigestUpdate failed";
}

result<std::string> sha256_hasher::finish() {
    if (error_ != nullptr) return fail(error_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) return fail("EVP_DigestFinal failed");
    return hex_lower(digest, length);
}

result<std::string> sha256_file(const std::filesystem::path& path) {
    const auto file = open_raw(path);
    if (!file) return fail("cannot read " + path_text(path));

    sha256_hasher hasher;
    std::array<unsigned char, 65536> block;
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        hasher.update(block.data(), got);
        // A short read means end of file or a read error; either ends the digest.
        if (got < block.size()) break;
    }
    return hasher.finish();
}

}  // namespace tessary::install
