/*
 * Makes a uniquely named temporary directory and removes it again, and moves whole files in binary
 * mode so that no byte is translated. The constructor ends either with a directory it created
 * itself or with an exception, while the destructor drops errors.
 */
#include "scratch_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tessary::install::testing {

scratch_dir::scratch_dir() {
    std::random_device seed;
    std::mt19937_64 gen(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("tessary-test-" + std::to_string(gen()));
        // create_directory returns false when the directory already exists, so a name in use is
        // skipped and the next attempt draws a new number.
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tessary::install::testing
