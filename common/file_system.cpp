#include "common/file_system.hpp"

#include <utility>

#include "common/file_system_native.hpp"

namespace tessary::install {
namespace {

file_fault_hook& fault_hook() {
    static file_fault_hook hook;
    return hook;
}

std::error_code injected(file_operation operation, const std::filesystem::path& path) {
    const file_fault_hook& hook = fault_hook();
    return hook ? hook(operation, path) : std::error_code{};
}

}  // namespace

file_fault_hook set_file_fault_hook(file_fault_hook hook) { return std::exchange(fault_hook(), std::move(hook)); }

output_file::output_file(output_file&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, closed)) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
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
    if (auto injected_error = injected(file_operation::close, path_)) return injected_error;
    return error;
}

std::error_code output_file::close_payload() {
    if (is_open() && !native::flushes_whole_volume) {
        if (auto error = flush_to_disk()) {
            (void)close();
            return error;
        }
    }
    return close();
}

std::error_code create_file(const std::filesystem::path& path, creation mode, output_file& file) {
    file = output_file();
    if (auto error = injected(file_operation::create, path)) return error;
    std::intptr_t handle = output_file::closed;
    if (auto error = native::create_file(path, mode, handle)) return error;
    file.path_ = path;
    file.handle_ = handle;
    return {};
}

std::error_code open_to_continue(const std::filesystem::path& path, output_file& file) {
    file = output_file();
    if (auto error = injected(file_operation::open, path)) return error;
    std::intptr_t handle = output_file::closed;
    if (auto error = native::open_to_continue(path, handle)) return error;
    file.path_ = path;
    file.handle_ = handle;
    return {};
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto error = injected(file_operation::rename, from)) return error;
    return native::rename_over(from, to);
}

std::error_code remove_path(const std::filesystem::path& path) {
    if (auto error = injected(file_operation::remove, path)) return error;
    return native::remove_path(path);
}

std::error_code flush_directory(const std::filesystem::path& directory) {
    if (auto error = injected(file_operation::flush, directory)) return error;
    return native::flush_directory(directory);
}

std::error_code flush_payload(const std::filesystem::path& path) {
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

std::error_code directory_is_empty(const std::filesystem::path& path, bool& empty) {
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
    if (auto error = injected(file_operation::status, path)) return error;
    return native::real_path(path, resolved);
}

}  // namespace tessary::install
