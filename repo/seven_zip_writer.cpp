#include "repo/seven_zip_writer.hpp"

#include <cstdlib>

namespace tessary::install::repo {
namespace {

std::string seven_zip_program() {
    const char* configured = std::getenv("TESSARY_7ZZ");
    return configured && *configured ? configured : "7zz";
}

// The last non-empty line the program printed: its own reason for failing.
std::string last_line(const std::string& output) {
    std::size_t end = output.find_last_not_of("\r\n ");
    if (end == std::string::npos) return {};
    std::size_t start = output.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end - start + 1);
}

status run_7z(std::vector<std::string> argv, const std::filesystem::path& working_dir,
              const std::string& what, const while_running& meanwhile = {}) {
    auto outcome = run_program(argv, working_dir, meanwhile);
    if (!outcome) return fail(outcome.error());
    if (outcome->exit_code != 0) {
        std::string reason = last_line(outcome->output);
        return fail(what + " failed (7zz exit " + std::to_string(outcome->exit_code) + ")" +
                    (reason.empty() ? "" : ": " + reason));
    }
    return {};
}

}  // namespace

status add_to_7z(const std::filesystem::path& archive, const std::filesystem::path& base,
                 const std::vector<std::string>& names, const while_running& meanwhile, packing how) {
    // A block size set here, rather than left to 7zz, also makes the archive
    // the same whatever number of threads 7zz packs it on.
    const std::string method =
        how == packing::in_blocks ? std::string("-m0=lzma2:c=") + payload_block_size : std::string("-m0=lzma2");
    // -spd: names are taken literally, never as wildcards; "--" ends switch and
    // @listfile parsing so a payload name can never turn into an option.
    std::vector<std::string> argv{seven_zip_program(), "a", "-t7z", method, "-mx=9",
                                  "-bd", "-y", "-spd", "--",
                                  std::filesystem::absolute(archive).string()};
    argv.insert(argv.end(), names.begin(), names.end());
    return run_7z(std::move(argv), base, "writing " + archive.filename().string(), meanwhile);
}

status test_7z(const std::filesystem::path& archive) {
    std::filesystem::path absolute = std::filesystem::absolute(archive);
    return run_7z({seven_zip_program(), "t", "-bd", "--", absolute.string()},
                  absolute.parent_path(), "testing " + archive.filename().string());
}

}  // namespace tessary::install::repo
