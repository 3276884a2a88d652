#include "repo/seven_zip_writer.hpp"

#include <cstdlib>
#include <system_error>

#include "repo/file_io.hpp"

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

// The switches of each way of packing. A part size and window set here,
// rather than left to 7zz, also make the archive the same whatever number of
// threads 7zz packs it on.
std::vector<std::string> method_switches(packing how) {
    switch (how) {
        case packing::in_parts:
            return {std::string("-m0=lzma2:c=") + payload_part_size, "-mqs=on"};
        case packing::machine_code: {
            const std::string window = std::to_string(machine_code_window >> 20) + "m";
            return {"-m0=lzma2:d=" + window + ":c=" + window};
        }
        case packing::whole:
            break;
    }
    return {"-m0=lzma2"};
}

// A list file of `names` beside the archive, removed when the owner goes:
// names are never given on the command line, where a long list would not fit.
class name_list {
public:
    explicit name_list(std::filesystem::path file) : file_(std::move(file)) {}
    ~name_list() {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    }
    name_list(const name_list&) = delete;
    name_list& operator=(const name_list&) = delete;

    status write(const std::vector<std::string>& names) const {
        std::string text;
        for (const std::string& name : names) text += name + "\n";
        return write_file(file_, text);
    }
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

status run_add(const std::filesystem::path& archive, const std::filesystem::path& base, packing how,
               std::vector<std::string> selection, const std::vector<std::string>& names,
               const while_running& meanwhile) {
    std::vector<std::string> argv{seven_zip_program(), "a", "-t7z"};
    for (std::string& s : method_switches(how)) argv.push_back(std::move(s));
    for (const char* s : {"-mx=9", "-bd", "-y", "-spd"}) argv.emplace_back(s);
    for (std::string& s : selection) argv.push_back(std::move(s));
    // -spd: names are taken literally, never as wildcards; "--" ends switch and
    // @listfile parsing so a payload name can never turn into an option.
    argv.emplace_back("--");
    argv.push_back(std::filesystem::absolute(archive).string());
    argv.insert(argv.end(), names.begin(), names.end());
    return run_7z(std::move(argv), base, "writing " + archive.filename().string(), meanwhile);
}

std::filesystem::path list_beside(const std::filesystem::path& archive, const char* suffix) {
    std::filesystem::path file = std::filesystem::absolute(archive);
    file += suffix;
    return file;
}

}  // namespace

status add_to_7z(const std::filesystem::path& archive, const std::filesystem::path& base,
                 const std::vector<std::string>& names, const while_running& meanwhile, packing how,
                 const std::vector<std::string>& excluded) {
    if (excluded.empty()) return run_add(archive, base, how, {}, names, meanwhile);
    const name_list list(list_beside(archive, ".excluded"));
    if (auto s = list.write(excluded); !s) return s;
    return run_add(archive, base, how, {"-x@" + list.file().string()}, names, meanwhile);
}

status add_files_to_7z(const std::filesystem::path& archive, const std::filesystem::path& base,
                       const std::vector<std::string>& files, const while_running& meanwhile, packing how) {
    const name_list list(list_beside(archive, ".files"));
    if (auto s = list.write(files); !s) return s;
    return run_add(archive, base, how, {"-i@" + list.file().string()}, {}, meanwhile);
}

status test_7z(const std::filesystem::path& archive) {
    std::filesystem::path absolute = std::filesystem::absolute(archive);
    return run_7z({seven_zip_program(), "t", "-bd", "--", absolute.string()},
                  absolute.parent_path(), "testing " + archive.filename().string());
}

}  // namespace tessary::install::repo
