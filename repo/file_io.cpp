/*
 * Wraps file access so that failures come back as messages naming the path. A scratch_directory
 * owns one directory on disk, and an empty path marks an object that owns none.
 */
#include "repo/file_io.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/file_system.hpp"

namespace tessary::install::repo {

result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + path.string());
    return bytes;
}

status write_file(const std::filesystem::path& path, std::string_view bytes) {
    output_file out;
    // Each call yields an error when it fails, so the chain stops at the first one; a failed close
    // also fails the write.
    if (create_file(path, creation::truncate, out) || out.write(bytes.data(), bytes.size()) || out.close())
        return fail("cannot write " + path.string());
    return {};
}

result<scratch_directory> scratch_directory::create(const std::filesystem::path& parent) {
    std::string pattern = (parent / ".tessary-repo.XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern` itself, which then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("cannot create a temporary directory in " + parent.string());
    return scratch_directory(std::filesystem::path(pattern));
}

scratch_directory::scratch_directory(scratch_directory&& other) noexcept
    : path_(std::move(other.path_)) {
    // A moved-from path need not be empty, and the destructor would otherwise remove the new
    // owner's directory.
    other.path_.clear();
}

scratch_directory::~scratch_directory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

status move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto error = rename_over(from, to))
        return fail("cannot move " + from.string() + " to " + to.string() + ": " + error.message());
    return {};
}

}  // namespace tessary::install::repo
