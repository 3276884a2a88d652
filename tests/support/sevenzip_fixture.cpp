/*
 * Builds 7z archives and signatures by running command-line tools through the shell, and reads and
 * writes the files around them. The helpers build on each other: an index text goes into a scratch
 * directory, is archived from there, and the finished archive is then signed. A failing tool comes
 * back as false, but a file that cannot be read or written throws.
 */
#include "tests/support/sevenzip_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessary::install::fixture7z {

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        out[name] = entry.is_directory() ? std::string("<dir>") : read_file(entry.path());
    }
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool run_quiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool make_7z(const fs::path& archive, const fs::path& source, const std::vector<std::string>& switches,
             const std::vector<std::string>& inputs) {
    std::error_code ignored;
    // The "a" command adds to an archive that already exists, so entries of an earlier one would
    // otherwise stay in it.
    fs::remove(archive, ignored);
    std::string command = "cd " + shell_quote(source.string()) + " && 7zz a -bd -y";
    for (const auto& s : switches) command += " " + shell_quote(s);
    // Must be absolute: the command changes to the source directory first, and a relative path
    // would be resolved from there.
    command += " " + shell_quote(fs::absolute(archive).string());
    // Ends the switches, so an input whose name starts with a dash is still taken as a file.
    command += " --";
    for (const auto& input : inputs) command += " " + shell_quote(input);
    return run_quiet(command);
}

bool make_7z_from_files(const fs::path& archive, const file_list& files, const std::vector<std::string>& switches) {
    scratch_dir source;
    std::vector<std::string> inputs;
    for (const auto& [name, bytes] : files) {
        write_file(source.path() / name, bytes);
        inputs.push_back(name);
    }
    // The scratch directory lives until this call has returned, so the tool finds its inputs.
    return make_7z(archive, source.path(), switches, inputs);
}

bool sign_file(const fs::path& file, const fs::path& signature, const fs::path& private_key) {
    return run_quiet("openssl pkeyutl -sign -rawin -inkey " + shell_quote(private_key.string()) + " -in " +
                     shell_quote(file.string()) + " -out " + shell_quote(signature.string()));
}

bool make_signed_index(const fs::path& dir, std::string_view index_json, const fs::path& private_key) {
    const fs::path archive = dir / "index.7z";
    // Signing runs only after the archive was made, and covers the bytes of the archive, not the
    // JSON text.
    return make_7z_from_files(archive, {{"index.json", std::string(index_json)}}) &&
           sign_file(archive, dir / "index.7z.sig", private_key);
}

}  // namespace tessary::install::fixture7z
