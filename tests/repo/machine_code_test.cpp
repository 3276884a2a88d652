#include "repo/machine_code.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install::repo {
namespace {

namespace fs = std::filesystem;

// The smallest PE image header: "MZ", and at 0x3C the offset of "PE\0\0".
std::string pe_image(std::size_t size) {
    std::string bytes(std::max<std::size_t>(size, 0x84), '\x90');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = '\x80';
    bytes.replace(0x3D, 3, std::string(3, '\0'));
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    return bytes;
}

std::string elf_file(std::size_t size) { return "\x7f" "ELF" + std::string(size - 4, '\x01'); }

TEST(machine_code, pe_and_elf_files_are_machine_code_and_text_that_starts_alike_is_not) {
    fixture7z::scratch_dir dir;
    struct row {
        const char* name;
        std::string bytes;
        bool machine;
    };
    const row rows[] = {
        {"a.dll", pe_image(4096), true},
        {"b", elf_file(64), true},
        {"mz.txt", "MZ is how this note starts, and it is long enough to have a header offset.\n" + std::string(64, 'x'),
         false},
        {"short", "MZ", false},
        {"empty", "", false},
        {"elf.txt", "ELF\n", false},
    };
    for (const row& r : rows) {
        fixture7z::write_file(dir.path() / r.name, r.bytes);
        EXPECT_EQ(is_machine_code(dir.path() / r.name), r.machine) << r.name;
    }
    EXPECT_FALSE(is_machine_code(dir.path() / "missing"));
}

// Largest first into windows of 1000 bytes: the two copies of a file and two
// files of close sizes share a block, a file over the window is alone, and
// text is left out; each block keeps the order it was given.
TEST(machine_code, blocks_fill_a_window_largest_first) {
    fixture7z::scratch_dir dir;
    const std::vector<std::pair<std::string, std::string>> files{
        {"bin/big.exe", pe_image(1500)}, {"bin/cc1", elf_file(450)}, {"bin/cc1plus", elf_file(480)},
        {"bin/ld", elf_file(200)},       {"include/a.h", std::string(3000, 'h')},
        {"lib/x.dll", pe_image(300)},    {"tools/ld", elf_file(200)},
    };
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
        fixture7z::write_file(dir.path() / name, bytes);
        names.push_back(name);
    }
    const std::vector<std::vector<std::string>> expected{
        {"bin/big.exe"}, {"bin/cc1", "bin/cc1plus"}, {"bin/ld", "lib/x.dll", "tools/ld"}};
    EXPECT_EQ(machine_code_blocks(dir.path(), names, 1000), expected);
}

}  // namespace
}  // namespace tessary::install::repo
