#pragma once
#include <string_view>

namespace tessary::install {
// PEM (SubjectPublicKeyInfo) of the Ed25519 key that signs the repository index.
// Defined by the linked key library: the build setting for the program, a key made
// at test time for the tests.
std::string_view index_public_key_pem();
}
