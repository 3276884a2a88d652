#include "net/sha256.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>

#include "tree/layout.hpp"

namespace tessary::install {
namespace {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct digest_freer {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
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

result<std::string> sha256_file(const std::filesystem::path& path) {
    const auto file = open_raw(path);
    if (!file) return fail("cannot read " + path_text(path));

    std::unique_ptr<EVP_MD_CTX, digest_freer> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return fail("EVP_sha256 init failed");

    std::array<unsigned char, 65536> block;
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got != 0 && EVP_DigestUpdate(context.get(), block.data(), got) != 1)
            return fail("EVP_DigestUpdate failed");
        // A short read means end of file or a read error; either ends the digest.
        if (got < block.size()) break;
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("EVP_DigestFinal failed");
    return hex_lower(digest, length);
}

}  // namespace tessary::install
