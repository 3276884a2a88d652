#pragma once
// Test helpers for archives and signed index pairs: scratch directories,
// archives made with the 7zz tool, and signatures made with the openssl tool.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace tessary::install::fixture7z {

namespace fs = std::filesystem;
using testing::scratch_dir;

// Writes the bytes, creating missing parent directories.
void write_file(const fs::path& path, std::string_view bytes);
// The whole file; throws when it cannot be read.
std::string read_file(const fs::path& path);

// Every file and directory under root: generic relative path -> bytes
// ("<dir>" for a directory). Two trees are equal when their snapshots are.
std::map<std::string, std::string> snapshot_tree(const fs::path& root);

std::string shell_quote(std::string_view text);
// Runs a shell command with its output discarded; true on exit status 0.
bool run_quiet(const std::string& command);

// Runs "7zz a" inside `source` on `inputs` with the extra switches (e.g.
// "-m0=PPMd", "-ms=off"). An existing archive is replaced.
bool make_7z(const fs::path& archive, const fs::path& source, const std::vector<std::string>& switches = {},
             const std::vector<std::string>& inputs = {"."});

using file_list = std::vector<std::pair<std::string, std::string>>;  // name -> bytes
// Writes the files into a scratch directory and archives them.
bool make_7z_from_files(const fs::path& archive, const file_list& files,
                        const std::vector<std::string>& switches = {});

// Detached Ed25519 signature over the file's raw bytes.
bool sign_file(const fs::path& file, const fs::path& signature, const fs::path& private_key);

// dir/index.7z holding "index.json" with the text, and dir/index.7z.sig.
bool make_signed_index(const fs::path& dir, std::string_view index_json, const fs::path& private_key);

#ifdef TESSARY_TEST_KEY_DIR
// The private half of the key the tests link in as the index key.
inline fs::path test_private_key() { return fs::path(TESSARY_TEST_KEY_DIR) / "index-private.pem"; }
inline bool make_signed_index(const fs::path& dir, std::string_view index_json) {
    return make_signed_index(dir, index_json, test_private_key());
}
#endif

}  // namespace tessary::install::fixture7z
