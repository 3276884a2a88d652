#pragma once
// The file operations that writing into the tree relies on, in one place.
// POSIX and Windows implement them side by side; tests can make any call
// fail. Failures come back as system error codes and each caller words its
// own message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessary::install {

// The line end a text-mode stream writes here; files written through this
// seam are binary, so text files spell it out.
#ifdef _WIN32
inline constexpr std::string_view text_line_end = "\r\n";
#else
inline constexpr std::string_view text_line_end = "\n";
#endif

// What create_file does when something already exists at the path.
enum class creation {
    exclusive,  // fail, even when it is only a dangling link
    truncate,   // open the file there and drop its content
};

// A file open for writing; closed, errors ignored, when the owner goes.
class output_file {
public:
    output_file() = default;
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    bool is_open() const noexcept { return handle_ != closed; }
    // All bytes, or an error.
    std::error_code write(const void* bytes, std::size_t size);
    // For a file opened by open_to_continue: the next bytes from where the
    // last read stopped, `got` 0 at the end. Writes go where reading stopped.
    std::error_code read(void* bytes, std::size_t size, std::size_t& got);
    // Returns once what was written is on the disk.
    std::error_code flush_to_disk();
    // A failure here may mean written bytes were lost. Closing a closed file does nothing.
    std::error_code close();
    // Closes a file of an archive's payload. Where flush_payload makes a whole
    // volume durable at once the file is only closed, its writing out started
    // without waiting for it; where it cannot (on Windows that takes an
    // administrator) the file is flushed first.
    std::error_code close_payload();

private:
    friend std::error_code create_file(const std::filesystem::path& path, creation mode, output_file& file);
    friend std::error_code open_to_continue(const std::filesystem::path& path, output_file& file);
    static constexpr std::intptr_t closed = -1;
    std::filesystem::path path_;  // what the fault hook is told
    std::intptr_t handle_ = closed;  // a file descriptor or a HANDLE
};

// Opens `path` for writing; the parent directory must exist.
std::error_code create_file(const std::filesystem::path& path, creation mode, output_file& file);

// Opens the regular file at `path` to read what it holds and then write
// after it. A link there is not followed, and anything but a regular file
// is refused.
std::error_code open_to_continue(const std::filesystem::path& path, output_file& file);

// Moves `from` to `to` in one step, replacing a file at `to`; both lie on one volume.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, a link (not its target) or an empty directory. Nothing at
// the path is not an error.
std::error_code remove_path(const std::filesystem::path& path);

// Windows refuses to remove or replace a file another program holds open (a
// sharing or access violation). rename_over and remove_path then try again
// `tries` more times, `pause` apart, since scanners let go within a second
// or two; if the file is still held, they move it into the set-aside
// directory, when one is set, which frees its name (Windows lets a running
// program's file be renamed). POSIX systems never refuse this way.
struct in_use_retry {
    int tries = 4;
    std::chrono::milliseconds pause{500};
};

// Whether `error` says another program holds the file.
bool is_in_use(const std::error_code& error);

// Replaces the retry policy and returns the one it replaces.
in_use_retry set_in_use_retry(in_use_retry retry);

// Sets where files held by other programs are moved (empty: nowhere, the
// failure stands) and returns the directory it replaces. It must lie on the
// volume of the files it takes, and is made when first needed.
std::filesystem::path set_aside_directory(std::filesystem::path directory);

// Removes what was set aside in `directory`, by this run or an earlier one,
// where nothing holds it any more, and the directory once empty.
void clear_set_aside(const std::filesystem::path& directory);

// Makes the creations, renames and removals inside `directory` durable.
std::error_code flush_directory(const std::filesystem::path& directory);

// Makes the payload files closed so far on the volume holding `path`
// durable, all at once (syncfs on Linux); where each was flushed as it was
// closed there is nothing left to do. What names them (installed.list) is
// written after this, so it never names files a power loss could empty.
std::error_code flush_payload(const std::filesystem::path& path);

// The text a symbolic link holds, not resolved.
std::error_code read_link(const std::filesystem::path& link, std::filesystem::path& target);

enum class path_kind { none, file, directory, link, other };

// What is at `path` itself, a link not followed; `none` (no error) when nothing is.
std::error_code link_status(const std::filesystem::path& path, path_kind& kind);

// Creates the directory `path`, whose parent must exist; anything already
// there is std::errc::file_exists.
std::error_code make_directory(const std::filesystem::path& path);

// Creates the directory `path` and the parents it lacks; a directory (or a
// link) already there is fine.
std::error_code make_directories(const std::filesystem::path& path);

// All bytes of the file at `path`, when there are at most `limit` of them
// (std::errc::file_too_large otherwise).
std::error_code read_whole_file(const std::filesystem::path& path, std::uint64_t limit, std::string& bytes);

// Reads the file at `path` from its start to its end, handing `consume`
// each block as it comes (up to 64 KiB).
std::error_code read_in_blocks(const std::filesystem::path& path,
                               const std::function<void(const char* bytes, std::size_t size)>& consume);

// What is at `path`, a link followed: `none` (no error) when nothing is,
// or only a link leading nowhere.
std::error_code target_status(const std::filesystem::path& path, path_kind& kind);

// The names in the directory at `path`, "." and ".." left out.
std::error_code list_directory(const std::filesystem::path& path, std::vector<std::filesystem::path>& names);

// How to spell `path` to a library that opens it with the platform's own
// calls: on Windows the long form these calls accept past 260 characters,
// elsewhere the path as it is.
std::filesystem::path system_path(const std::filesystem::path& path);

// Whether the directory at `path` holds no entry.
std::error_code directory_is_empty(const std::filesystem::path& path, bool& empty);

// The size of the regular file at `path` itself; 0 for anything else, or nothing.
std::error_code regular_file_size(const std::filesystem::path& path, std::uint64_t& size);

// What tells one file from every other on the machine: device and inode on
// POSIX, volume serial number and file index on Windows. Every name of a
// file (any case, an 8.3 alias, a path through a link) has its identity.
struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const file_identity&, const file_identity&) = default;
};

struct file_identity_hash {
    std::size_t operator()(const file_identity& id) const noexcept {
        return static_cast<std::size_t>(id.index * 0x9E3779B97F4A7C15ull ^ id.volume);
    }
};

// The identity of what is at `path` itself, a final link not followed;
// none (no error) when nothing is there.
std::error_code identify(const std::filesystem::path& path, std::optional<file_identity>& identity);

// The absolute path of the existing directory or file at `path` as the
// system resolves it: links followed, and on Windows each name as stored.
std::error_code real_path(const std::filesystem::path& path, std::filesystem::path& resolved);

// Tests make calls fail through this hook: it is asked before every call
// above with the path the call works on (a rename's source, a write's file),
// and an error it returns fails that call with nothing done, except that a
// failed close still releases the file.
enum class file_operation { create, write, flush, close, rename, remove, read_link, status, open, read, make_directory, list, flush_volume };
using file_fault_hook = std::function<std::error_code(file_operation, const std::filesystem::path&)>;

// Installs `hook` (empty: none) and returns the one it replaces.
file_fault_hook set_file_fault_hook(file_fault_hook hook);

// The whole of a call, for a test that must know what each one changes (a
// run stopped at every call in turn, and the power loss modelled there):
// asked where the fault hook is, after it, and failing the call the same way.
struct file_call {
    file_operation operation;
    const std::filesystem::path& path;         // what the fault hook is told
    const std::filesystem::path& destination;  // a rename's target; empty otherwise
    creation mode;                             // of a create
    bool for_writing;                          // an open that may write after reading
};
using file_call_hook = std::function<std::error_code(const file_call&)>;

// Installs `hook` (empty: none) and returns the one it replaces.
file_call_hook set_file_call_hook(file_call_hook hook);

}  // namespace tessary::install
