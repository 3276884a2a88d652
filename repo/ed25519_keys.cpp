/*
 * Makes Ed25519 key pairs as PEM files and uses them to sign and verify messages through OpenSSL.
 * Signing loads its key with load_private_key, which insists on an owner-only file mode; verifying
 * and raw_public_key go through load_public_key, which hands a private key file on to that same
 * loader. The loaders return owning pointers, so OpenSSL objects are freed on whichever path a
 * function returns. New key files go through write_new_file, which creates files but does not
 * replace them.
 */
#include "repo/ed25519_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "repo/file_io.hpp"

namespace tessary::install::repo {
namespace {

struct pkey_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct bio_free {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

constexpr std::size_t signature_size = 64;

// Key material read from disk is wiped from memory once parsed.
struct secret_text {
    std::string bytes;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed. The destructor also runs when load_private_key fails to parse the key.
    ~secret_text() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

result<pkey_ptr> load_private_key(const std::filesystem::path& path) {
    // Like ssh, refuse a signing key that others could have read.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("cannot read " + path.string());
    // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0. stat
    // follows links, so the mode tested is that of the file a link points to.
    if ((st.st_mode & 077) != 0)
        return fail("private key is accessible by others: " + path.string() + " (chmod 600 it)");
    // Declared before the BIO, which reads these bytes in place without copying them; locals are
    // destroyed in reverse order, so the bytes outlive the BIO.
    secret_text pem;
    auto read = read_file(path);
    if (!read) return fail(read.error());
    pem.bytes = std::move(read.value());
    bio_ptr bio(BIO_new_mem_buf(pem.bytes.data(), static_cast<int>(pem.bytes.size())));
    if (!bio) return fail("out of memory");
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail("not an Ed25519 private key: " + path.string());
    return key;
}

result<pkey_ptr> load_public_key(const std::filesystem::path& path) {
    auto pem = read_file(path);
    if (!pem) return fail(pem.error());
    // A private key file holds the public half too, so it is accepted here. The text just read is
    // wiped and load_private_key reads the file anew with its mode check, so a private key of mode
    // 0644 is refused even for verifying.
    if (pem->find("PRIVATE KEY") != std::string::npos) {
        OPENSSL_cleanse(pem->data(), pem->size());
        return load_private_key(path);
    }
    bio_ptr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return fail("out of memory");
    pkey_ptr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail("not an Ed25519 public key: " + path.string());
    return key;
}

// The PEM text a writer produces, taken out of a memory BIO.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail("cannot create " + path.string() + ": " + std::strerror(errno));
    // The umask may only narrow the mode; make it exact for the private key.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // repeated, and writing 0 bytes counts as failure.
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // fsync and close stand left of && so that they run even after a failed write, or the
    // descriptor would stay open. A failed file is then removed, leaving no half-written key.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return fail("cannot write " + path.string());
    }
    return {};
}

}  // namespace

status generate_key_pair(const std::filesystem::path& private_pem,
                         const std::filesystem::path& public_pem) {
    std::error_code ec;
    // symlink_status looks at the name itself, so even a link that points nowhere counts as
    // existing.
    for (const auto& path : {private_pem, public_pem}) {
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            return fail("refusing to overwrite existing key file: " + path.string());
    }
    // Different spellings such as key.pem and ./key.pem compare equal here. weakly_canonical also
    // accepts names of files that do not exist yet.
    if (std::filesystem::weakly_canonical(private_pem, ec) ==
        std::filesystem::weakly_canonical(public_pem, ec))
        return fail("the private and public key files must differ");

    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return fail("cannot generate an Ed25519 key");

    // Secure-heap memory BIO: the PEM text is wiped when the BIO is freed.
    bio_ptr private_bio(BIO_new(BIO_s_secmem()));
    bio_ptr public_bio(BIO_new(BIO_s_mem()));
    if (!private_bio || !public_bio) return fail("out of memory");
    if (PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1)
        return fail("cannot encode the key pair");

    // The private text is passed on as a view of the BIO's buffer; going through bio_text would
    // leave a copy in an ordinary string that nothing wipes.
    char* private_data = nullptr;
    long private_size = BIO_get_mem_data(private_bio.get(), &private_data);
    if (private_size <= 0) return fail("cannot encode the key pair");
    if (auto written = write_new_file(
            private_pem, std::string_view(private_data, static_cast<std::size_t>(private_size)),
            0600);
        !written)
        return written;
    // If the public half cannot be written, the private key goes too, so a second run is not
    // refused because of a leftover file.
    if (auto written = write_new_file(public_pem, bio_text(public_bio.get()), 0644); !written) {
        std::filesystem::remove(private_pem, ec);
        return written;
    }
    return {};
}

result<std::string> sign_with_key_file(const std::filesystem::path& private_pem,
                                       std::string_view message) {
    auto key = load_private_key(private_pem);
    if (!key) return fail(key.error());
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx) return fail("out of memory");
    // The digest argument is null because Ed25519 does its own hashing; the whole message goes in
    // with one EVP_DigestSign call.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1)
        return fail("signing init failed");
    std::string signature(signature_size, '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != signature_size)
        return fail("signing failed");
    return signature;
}

status verify_with_key_file(const std::filesystem::path& public_pem, std::string_view message,
                            std::string_view signature) {
    if (signature.size() != signature_size) return fail("index signature has wrong size");
    auto key = load_public_key(public_pem);
    if (!key) return fail(key.error());
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx) return fail("index signature: out of memory");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1)
        return fail("index signature: verify init failed");
    // Only 1 means a match: 0 is a mismatch and a negative value another error, which a plain
    // truth test would take for success.
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) != 1)
        return fail("index signature rejected");
    return {};
}

result<std::string> raw_public_key(const std::filesystem::path& pem) {
    auto key = load_public_key(pem);
    if (!key) return fail(key.error());
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != raw.size())
        return fail("not an Ed25519 key: " + pem.string());
    return raw;
}

}  // namespace tessary::install::repo
