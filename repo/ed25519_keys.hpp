#pragma once
// The index-signing key pair: an Ed25519 private key that stays with the
// publisher and its public half, which the installer is built to trust.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install::repo {

// Writes a fresh private key (PEM, mode 0600) and its public key (PEM,
// SubjectPublicKeyInfo). Refuses to replace existing files, so a signing key
// is never lost by accident. The private key is never printed.
status generate_key_pair(const std::filesystem::path& private_pem,
                         const std::filesystem::path& public_pem);

// The raw 64-byte Ed25519 signature over `message`. The key file must not be
// accessible by group or others.
result<std::string> sign_with_key_file(const std::filesystem::path& private_pem,
                                       std::string_view message);

// Succeeds when `signature` is a valid signature over `message` by the key in
// `public_pem` (a PEM public key, or a private key whose public half is used).
status verify_with_key_file(const std::filesystem::path& public_pem, std::string_view message,
                            std::string_view signature);

}  // namespace tessary::install::repo
