// An install of many tiny archives costs neither a thread nor a flush per
// archive, while what installed.list names is still flushed first: counted
// in the installer's own process by a preloaded library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/package_repo.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using testing::process_result;
using testing::test_package;

class ManyArchives : public testing::package_repo_test {
protected:
    // The counts of one run of the installer.
    std::map<std::string, long> counted(const std::vector<std::string>& args) {
        const fs::path counts = scratch.path() / "counts.txt";
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        // A sanitized installer wants its runtime loaded first; the counter comes first.
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
        const process_result r = run(args, {},
                                     {{"LD_PRELOAD", TESSARY_CALL_COUNTS_PRELOAD},
                                      {"TESSARY_CALL_COUNTS", counts.string()},
                                      {"TESSARY_UNPACK_THREADS", "2"},
                                      {"ASAN_OPTIONS", asan}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        std::map<std::string, long> out;
        std::istringstream in(fixture7z::read_file(counts));
        std::string name;
        long value = 0;
        while (in >> name >> value) out[name] = value;
        return out;
    }
};

TEST_F(ManyArchives, CostNoThreadAndNoFlushEach) {
    constexpr int count = 64;
    std::vector<test_package> packages;
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) {
        const std::string path = "tiny" + std::to_string(i) + "-1-1.7z";
        packages.push_back({path, "tiny" + std::to_string(i), {}, {}, {{"lib/tiny" + std::to_string(i) + ".txt",
                                                                         std::string(2500, char('a' + i % 26))}}});
        all.push_back(path);
    }
    packages.push_back({"all-1-1.7z", "all", all, all, {{"share/all.txt", "all"}}});
    publish(packages);
    must({"update"});

    const std::map<std::string, long> install = counted({"install", "all", "--yes"});
    ASSERT_EQ(install.count("threads"), 1u) << "the counter reported nothing";
    EXPECT_EQ(fixture7z::read_file(tree / "lib/tiny63.txt"), std::string(2500, char('a' + 63 % 26)));
    // Two decoding threads, the connections' and the writers' (a few each)
    // and the run's own: a thread per archive would make more than 64.
    EXPECT_LE(install.at("threads"), 24);
    // installed.list and its directory; the payload and the kept lists go
    // to the disk in the one volume flush before it.
    EXPECT_LE(install.at("file_flushes"), 2);
    EXPECT_EQ(install.at("volume_flushes"), 1);
    for (int i = 0; i < count; ++i) ASSERT_NE(installed_list().find("tiny" + std::to_string(i) + "-1-1.7z"), std::string::npos);
}

}  // namespace
}  // namespace tessary::install
