#pragma once
// What each platform supplies to file_system.cpp: the bare operations,
// without the fault hook. Handles are file descriptors or HANDLEs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/file_system.hpp"

namespace tessary::install::native {

std::error_code create_file(const std::filesystem::path& path, creation mode, std::intptr_t& handle);
std::error_code open_to_read(const std::filesystem::path& path, std::intptr_t& handle);
std::error_code open_to_continue(const std::filesystem::path& path, std::intptr_t& handle);
std::error_code read_file(std::intptr_t handle, void* bytes, std::size_t size, std::size_t& got);
std::error_code write_file(std::intptr_t handle, const void* bytes, std::size_t size);
std::error_code flush_file(std::intptr_t handle);
// Asks the system to start writing the file's bytes to the disk and returns
// at once, where it can, so that a later flush of the volume finds less to
// wait for. Promises nothing about durability.
void start_writeback(std::intptr_t handle);
std::error_code close_file(std::intptr_t handle);
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code remove_path(const std::filesystem::path& path);
std::error_code flush_directory(const std::filesystem::path& directory);
// Whether flush_volume makes every file of a volume durable at once; where
// it does not, payload files are flushed one by one as they are closed.
extern const bool flushes_whole_volume;
std::error_code flush_volume(const std::filesystem::path& path);
std::error_code read_link(const std::filesystem::path& link, std::filesystem::path& target);
std::error_code link_status(const std::filesystem::path& path, path_kind& kind);
// Whether the error is another program holding the file.
bool is_in_use(const std::error_code& error);
std::error_code make_directory(const std::filesystem::path& path);
std::error_code target_status(const std::filesystem::path& path, path_kind& kind);
std::error_code list_directory(const std::filesystem::path& path, std::vector<std::filesystem::path>& names);
std::filesystem::path system_path(const std::filesystem::path& path);
std::error_code directory_is_empty(const std::filesystem::path& path, bool& empty);
std::error_code regular_file_size(const std::filesystem::path& path, std::uint64_t& size);
std::error_code identify(const std::filesystem::path& path, std::optional<file_identity>& identity);
std::error_code real_path(const std::filesystem::path& path, std::filesystem::path& resolved);

}  // namespace tessary::install::native
