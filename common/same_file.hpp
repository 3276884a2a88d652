#pragma once
// When two paths are one file, decided as the platform decides: by the
// file's identity when it exists, by the platform's name rules otherwise
// (on Windows any case, trailing dots and spaces of a name dropped; on POSIX
// the exact bytes). Every rule that asks "is this that file?" (the files a
// staying archive keeps, the tree's bookkeeping, removal) asks here.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "common/file_system.hpp"

namespace tessary::install {

// How names are compared when no file answers for them: byte for byte, or as
// Windows resolves them.
enum class name_matching { exact, windows };

#ifdef _WIN32
inline constexpr name_matching native_name_matching = name_matching::windows;
#else
inline constexpr name_matching native_name_matching = name_matching::exact;
#endif

// One name as the platform looks it up: under the Windows rules without
// trailing dots and spaces and with ASCII letters in lower case. Letters
// beyond ASCII keep their case: package entries are ASCII, and existing
// files are told apart by identity.
std::string name_key(std::string_view name, name_matching matching);

// A relative path's key: its names ('/' and '\' both separate) each by
// name_key, "." and empty names left out, joined by '/'. ".." stays a name.
std::string relative_key(std::string_view path, name_matching matching);

// Whether a name is a device on Windows wherever it stands (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9 in any case, with or without an extension).
bool is_windows_device_name(std::string_view name);

// What stands for a file in a set of files: its identity when something is
// at the path, else the key of the lexically normal path.
using file_key = std::variant<file_identity, std::string>;

struct file_key_hash {
    std::size_t operator()(const file_key& key) const noexcept;
};

file_key key_of(const std::filesystem::path& path, name_matching matching = native_name_matching);

// Whether `a` and `b` name one file: something is at both and it has one
// identity, or nothing is at either and their keys are equal.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b,
               name_matching matching = native_name_matching);

// Which of many paths are one file with some of a few others, looking up
// only the paths that can be: two names of one file end in the same name
// under the rules, unless one is a Windows 8.3 alias (those are always
// looked up) or a hard link (which the installer never makes). So a long
// list costs a pass over its text, not a file-system call per line.
class same_file_set {
public:
    explicit same_file_set(name_matching matching = native_name_matching) : matching_(matching) {}

    // One of the few, before any insert: what the many are checked against.
    void expect(const std::filesystem::path& path);
    // One of the many, base / relative (a path text, '/' and '\' separating),
    // kept when it may be one file with an expected path.
    void insert(const std::filesystem::path& base, std::string_view relative);
    // Whether `path` is one file with an inserted path.
    bool contains(const std::filesystem::path& path) const;

private:
    bool may_be_short_name(std::string_view name) const;

    name_matching matching_;
    std::unordered_set<std::string> last_names_;
    std::unordered_set<file_key, file_key_hash> keys_;
};

}  // namespace tessary::install
