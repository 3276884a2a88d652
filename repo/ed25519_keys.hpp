#pragma once
// Ed25519 key pairs, for signing the index and for the root keys that sign
// trust statements: a private key that stays with the publisher and its
// public half, which the installer is built to trust or a statement names.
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

// The 32 raw bytes of the public key in a PEM file (a public key, or a
// private key whose public half is taken).
result<std::string> raw_public_key(const std::filesystem::path& pem);

}  // namespace tessary::install::repo
