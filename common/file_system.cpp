/*
 * Puts test hooks in front of the native file calls and adds the handling of files held by other
 * programs. An operation usually asks injected() first and goes on to the native layer only when
 * no hook returns an error. rename_over and remove_path also run under with_retries, and fall back
 * on move_aside when the file stays held. The hooks, the retry policy and the set-aside directory
 * are process-wide objects without a lock, so they must not be replaced while another thread is
 * making file calls. Output parameters are mostly reset before the hook is asked, so a failed call
 * rarely leaves an old value behind.
 */
#include "common/file_system.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_system_native.hpp"

namespace tessary::install {
namespace {

// A function-local static is built on first use, so a setter works even during the start-up of
// other globals. The reference lets the setter swap the value in place.
file_fault_hook& fault_hook() {
    static file_fault_hook hook;
    return hook;
}

file_call_hook& call_hook() {
    static file_call_hook hook;
    return hook;
}

// The fault hook is asked first, and its error ends the matter, so the call hook sees only calls
// the fault hook let through. The file_call holds references to the paths given here, so a hook
// that keeps a path beyond its own return must copy it.
std::error_code injected(file_operation operation, const std::filesystem::path& path,
                         const std::filesystem::path& destination = {}, creation mode = creation::exclusive,
                         bool for_writing = false) {
    if (const file_fault_hook& hook = fault_hook()) {
        if (auto error = hook(operation, path)) return error;
    }
    const file_call_hook& hook = call_hook();
    return hook ? hook(file_call{operation, path, destination, mode, for_writing}) : std::error_code{};
}

in_use_retry& retry_policy() {
    static in_use_retry policy;
    return policy;
}

std::filesystem::path& aside_directory() {
    static std::filesystem::path directory;
    return directory;
}

// Whether a refusal at `path` may be another program holding a file there:
// a directory in use (some program's working directory) is never waited for.
bool may_be_held(const std::filesystem::path& path) {
    // Asks the native layer directly, so hooks do not see this lookup as a call of its own. A
    // failed lookup counts as not held; a path with nothing at it still counts as possibly held,
    // which rename_over relies on after moving a file aside.
    path_kind kind = path_kind::none;
    return !native::link_status(path, kind) && kind != path_kind::directory;
}

// Runs `attempt` (the fault hook asked each time) until it succeeds, fails
// otherwise than by a held file at `held`, or the tries are spent.
template <class Attempt>
std::error_code with_retries(file_operation operation, const std::filesystem::path& path,
                             const std::filesystem::path& held, const std::filesystem::path& destination,
                             Attempt attempt) {
    // Copied once, so the number of tries and the pause stay the same for the whole loop.
    const in_use_retry policy = retry_policy();
    std::error_code error;
    // `tries` counts the repeats, not the first attempt: with 4 tries and 500 ms there are at most
    // five attempts and four pauses, two seconds of waiting in all.
    for (int tried = 0;; ++tried) {
        error = injected(operation, path, destination);
        if (!error) error = attempt();
        // The lookup of `held` comes last, so it costs a system call only when another round is
        // otherwise due.
        if (!error || !native::is_in_use(error) || tried >= policy.tries || !may_be_held(held)) return error;
        std::this_thread::sleep_for(policy.pause);
    }
}

// Moves the held file at `path` into the set-aside directory under a name
// no other file there has, keeping its own name at the end for whoever looks;
// `moved_to` says where it went.
std::error_code move_aside(const std::filesystem::path& path, std::filesystem::path& moved_to) {
    const std::filesystem::path& directory = aside_directory();
    // The callers only test for failure here and keep their own in-use error, so this code does
    // not reach the user.
    if (directory.empty()) return std::make_error_code(std::errc::operation_not_permitted);
    // Only a file or a link: a directory in the way is not another program's doing.
    path_kind kind = path_kind::none;
    if (auto error = native::link_status(path, kind)) return error;
    if (kind == path_kind::none) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (kind == path_kind::directory) return std::make_error_code(std::errc::is_a_directory);
    // Parent first, since a directory can only be made inside an existing one. Just these two
    // levels are made; whatever lies above them must already exist.
    for (const std::filesystem::path& dir : {directory.parent_path(), directory}) {
        path_kind there = path_kind::none;
        if (!native::link_status(dir, there) && there == path_kind::directory) continue;
        if (auto error = injected(file_operation::make_directory, dir)) return error;
        if (auto error = native::make_directory(dir); error && error != std::errc::file_exists) return error;
    }
    // Two threads moving files within one clock tick still get different numbers.
    static std::atomic<unsigned> counter{0};
    // With a clock count of 123, a counter of 0 and the path bin/tool.exe, the name becomes
    // 123.0.tool.exe.
    std::filesystem::path name(std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "." +
                               std::to_string(counter++) + ".");
    // += joins the text without a separator; /= would make the file name a further path level.
    name += path.filename();
    // Set before the rename is tried, so `moved_to` means something only when this function
    // succeeds.
    moved_to = directory / name;
    if (auto error = injected(file_operation::rename, path, moved_to)) return error;
    return native::rename_over(path, moved_to);
}

}  // namespace

bool is_in_use(const std::error_code& error) { return native::is_in_use(error); }

// Handing back the old policy lets a caller restore it afterwards.
in_use_retry set_in_use_retry(in_use_retry retry) { return std::exchange(retry_policy(), retry); }

std::filesystem::path set_aside_directory(std::filesystem::path directory) {
    return std::exchange(aside_directory(), std::move(directory));
}

// Works with the plain native removal, not remove_path, which would wait for each held file and
// then move it aside once more. Errors are dropped throughout, as leftovers can be tried again
// later.
void clear_set_aside(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> names;
    (void)list_directory(directory, names);
    for (const std::filesystem::path& name : names) {
        // Still held: it stays for a later run.
        if (!injected(file_operation::remove, directory / name)) (void)native::remove_path(directory / name);
    }
    // The directory goes only if the check succeeds and finds it empty, so one file still held
    // keeps it in place.
    bool empty = false;
    if (!native::directory_is_empty(directory, empty) && empty) (void)native::remove_path(directory);
}

file_fault_hook set_file_fault_hook(file_fault_hook hook) { return std::exchange(fault_hook(), std::move(hook)); }

file_call_hook set_file_call_hook(file_call_hook hook) { return std::exchange(call_hook(), std::move(hook)); }

// The source is marked closed, so that its destructor does not close the handle this object now
// owns.
output_file::output_file(output_file&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, closed)) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed and its error lost; a caller who needs to know whether
        // its bytes arrived calls close() before assigning.
        if (is_open()) (void)native::close_file(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, closed);
    }
    return *this;
}

output_file::~output_file() {
    if (is_open()) (void)native::close_file(handle_);
}

std::error_code output_file::write(const void* bytes, std::size_t size) {
    if (auto error = injected(file_operation::write, path_)) return error;
    return native::write_file(handle_, bytes, size);
}

std::error_code output_file::read(void* bytes, std::size_t size, std::size_t& got) {
    // Zeroed before the hook is asked, so an injected failure does not leave an old count behind.
    got = 0;
    if (auto error = injected(file_operation::read, path_)) return error;
    return native::read_file(handle_, bytes, size, got);
}

std::error_code output_file::flush_to_disk() {
    if (auto error = injected(file_operation::flush, path_)) return error;
    return native::flush_file(handle_);
}

std::error_code output_file::close() {
    if (!is_open()) return {};
    // The handle is gone whatever the answer; an injected failure still closes it.
    const std::error_code error = native::close_file(std::exchange(handle_, closed));
    // Asked after the real close, unlike in the other calls. If both fail, the injected error is
    // the one reported.
    if (auto injected_error = injected(file_operation::close, path_)) return injected_error;
    return error;
}

std::error_code output_file::close_payload() {
    // Without a volume flush this is where the file becomes durable. If the flush fails the file
    // is still closed, and the flush error is returned instead of the result of the close.
    if (is_open() && !native::flushes_whole_volume) {
        if (auto error = flush_to_disk()) {
            (void)close();
            return error;
        }
    }
    // Written out while the rest of the payload is still decoded, so the one
    // volume flush before the records waits for little.
    if (is_open()) native::start_writeback(handle_);
    return close();
}

std::error_code create_file(const std::filesystem::path& path, creation mode, output_file& file) {
    // Lets go of any file the object still holds before the new one is opened. Path and handle are
    // filled in only after success, so a failure leaves `file` closed.
    file = output_file();
    if (auto error = injected(file_operation::create, path, {}, mode)) return error;
    std::intptr_t handle = output_file::closed;
    if (auto error = native::create_file(path, mode, handle)) return error;
    file.path_ = path;
    file.handle_ = handle;
    return {};
}

std::error_code open_to_continue(const std::filesystem::path& path, output_file& file) {
    file = output_file();
    // The creation mode means nothing for an open; it is passed only to reach the last argument,
    // which tells the call hook that writes may follow.
    if (auto error = injected(file_operation::open, path, {}, creation::exclusive, true)) return error;
    std::intptr_t handle = output_file::closed;
    if (auto error = native::open_to_continue(path, handle)) return error;
    file.path_ = path;
    file.handle_ = handle;
    return {};
}

// Tries the plain rename with retries, then clears the way by moving `to` aside and tries again.
// When the move aside fails, the first error stands.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto attempt = [&] { return native::rename_over(from, to); };
    std::error_code error = with_retries(file_operation::rename, from, to, to, attempt);
    // The file in the way goes aside; a held source stays an error, and then
    // the file in the way goes back, so a failed replace loses nothing.
    std::filesystem::path aside;
    if (error && native::is_in_use(error) && !move_aside(to, aside)) {
        // Nothing is at `to` now, so may_be_held says yes and a held source gets a full new round
        // of waiting.
        error = with_retries(file_operation::rename, from, to, to, attempt);
        // The result of putting the file back is dropped: the caller needs the reason the replace
        // failed.
        if (error && !injected(file_operation::rename, aside, to)) (void)native::rename_over(aside, to);
    }
    return error;
}

std::error_code remove_path(const std::filesystem::path& path) {
    std::error_code error =
        with_retries(file_operation::remove, path, path, {}, [&] { return native::remove_path(path); });
    std::filesystem::path aside;
    // Moving the file away counts as removing it, since its name is free again. The bytes stay in
    // the set-aside directory until clear_set_aside gets rid of them.
    if (error && native::is_in_use(error) && !move_aside(path, aside)) error = {};
    return error;
}

std::error_code flush_directory(const std::filesystem::path& directory) {
    if (auto error = injected(file_operation::flush, directory)) return error;
    return native::flush_directory(directory);
}

std::error_code flush_payload(const std::filesystem::path& path) {
    // Returns before the hook, so a test sees a volume flush only on platforms that do one.
    if (!native::flushes_whole_volume) return {};
    if (auto error = injected(file_operation::flush_volume, path)) return error;
    return native::flush_volume(path);
}

std::error_code read_link(const std::filesystem::path& link, std::filesystem::path& target) {
    if (auto error = injected(file_operation::read_link, link)) return error;
    return native::read_link(link, target);
}

std::error_code link_status(const std::filesystem::path& path, path_kind& kind) {
    if (auto error = injected(file_operation::status, path)) return error;
    return native::link_status(path, kind);
}

std::error_code make_directory(const std::filesystem::path& path) {
    if (auto error = injected(file_operation::make_directory, path)) return error;
    return native::make_directory(path);
}

std::error_code make_directories(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    // Climbs from `path` towards the root, noting what is missing. For a/b/c where only a exists,
    // the list is a/b/c, a/b. A relative path ends the climb when its parent becomes empty.
    for (std::filesystem::path dir = path; !dir.empty(); dir = dir.parent_path()) {
        path_kind kind = path_kind::none;
        if (auto error = link_status(dir, kind)) return error;
        // A link ends the climb without a look at where it leads.
        if (kind == path_kind::directory || kind == path_kind::link) break;
        if (kind != path_kind::none) return std::make_error_code(std::errc::not_a_directory);
        missing.push_back(dir);
        // A root is its own parent, so without this check the climb would never end.
        if (dir == dir.parent_path()) break;
    }
    // Walked backwards, so that parents are made before their children: a/b, then a/b/c.
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        // Made meanwhile by another thread is as good.
        if (auto error = make_directory(*dir); error && error != std::errc::file_exists) return error;
    }
    return {};
}

namespace {

// Reads `path` block by block until the end, an error, or `consume`
// returns an error.
template <class Consume>
std::error_code read_blocks(const std::filesystem::path& path, Consume consume) {
    if (auto error = injected(file_operation::open, path)) return error;
    std::intptr_t handle = -1;
    if (auto error = native::open_to_read(path, handle)) return error;
    // Closes the handle on every way out, including an exception thrown by `consume`.
    struct closer {
        std::intptr_t handle;
        ~closer() { (void)native::close_file(handle); }
    } const open{handle};
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::size_t got = 0;
        std::error_code error = injected(file_operation::read, path);
        if (!error) error = native::read_file(handle, buffer.data(), buffer.size(), got);
        if (!error && got != 0) error = consume(buffer.data(), got);
        // Only an empty read means the end; a block shorter than the buffer just leads to another
        // read.
        if (error || got == 0) return error;
    }
}

}  // namespace

std::error_code read_whole_file(const std::filesystem::path& path, std::uint64_t limit, std::string& bytes) {
    bytes.clear();
    const std::error_code error = read_blocks(path, [&](const char* block, std::size_t size) {
        // Checked before the block is appended, so `bytes` never grows past the limit. With a
        // limit of 100000, a block of 65536 fits, and a second one of 40000 is refused because
        // 105536 is too much. Exactly `limit` bytes pass.
        if (bytes.size() + size > limit) return std::make_error_code(std::errc::file_too_large);
        bytes.append(block, size);
        return std::error_code{};
    });
    // A failure partway leaves no partial content for the caller to mistake for the file.
    if (error) bytes.clear();
    return error;
}

// The callback returns nothing, so it cannot end the reading with an error code. An error may come
// after some blocks were handed over, so what was consumed counts only if the call succeeds.
std::error_code read_in_blocks(const std::filesystem::path& path,
                               const std::function<void(const char* bytes, std::size_t size)>& consume) {
    return read_blocks(path, [&](const char* block, std::size_t size) {
        consume(block, size);
        return std::error_code{};
    });
}

std::error_code target_status(const std::filesystem::path& path, path_kind& kind) {
    // After an injected failure `kind` also reads as none, so the error must be checked before
    // concluding that nothing is there.
    kind = path_kind::none;
    if (auto error = injected(file_operation::status, path)) return error;
    return native::target_status(path, kind);
}

std::error_code list_directory(const std::filesystem::path& path, std::vector<std::filesystem::path>& names) {
    names.clear();
    if (auto error = injected(file_operation::list, path)) return error;
    return native::list_directory(path, names);
}

std::filesystem::path system_path(const std::filesystem::path& path) { return native::system_path(path); }

std::error_code directory_is_empty(const std::filesystem::path& path, bool& empty) {
    // A failure injected here reads as not empty, which keeps a caller from taking an unchecked
    // directory for an empty one.
    empty = false;
    if (auto error = injected(file_operation::list, path)) return error;
    return native::directory_is_empty(path, empty);
}

std::error_code regular_file_size(const std::filesystem::path& path, std::uint64_t& size) {
    size = 0;
    if (auto error = injected(file_operation::status, path)) return error;
    return native::regular_file_size(path, size);
}

std::error_code identify(const std::filesystem::path& path, std::optional<file_identity>& identity) {
    identity.reset();
    if (auto error = injected(file_operation::status, path)) return error;
    return native::identify(path, identity);
}

std::error_code real_path(const std::filesystem::path& path, std::filesystem::path& resolved) {
    // An injected failure leaves `resolved` as the caller passed it, since it is not cleared
    // first.
    if (auto error = injected(file_operation::status, path)) return error;
    return native::real_path(path, resolved);
}

}  // namespace tessary::install
