// Every crash point of install, upgrade, uninstall and update, on fixtures
// that each exercise one mechanism, in both stop modes (sweep_driver.hpp).
// CI runs every k of every fixture (every third in the sanitizer build,
// whose runs cost several times as much); scripts/sweep runs them all
// (TESSARY_SWEEP_STRIDE=1).
// TESSARY_SWEEP_REPORT names a file each sweep appends its findings to, and
// TESSARY_SWEEP_JOBS how many crash points of a fixture run at once (3).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/sweep/sweep_driver.hpp"

namespace tessary::install::sweep {
namespace {

using fixture7z::file_list;

// SOURCE_DATE_EPOCH of an index made `days` ago, within its 30 days.
e2e::env_list made_days_ago(int days) {
    const auto now = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
    return {{"SOURCE_DATE_EPOCH",
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count())}};
}

std::string lines(const std::string& tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += tag + " line " + std::to_string(i) + "\n";
    return text;
}

// base and dup ship the same path with different bytes; tool needs dup, dup needs base.
void publish_tool(sweep_fixture& f) {
    f.pack("base", "1.0",
           {{"lib/base.dll", lines("base", 20)}, {"include/base.h", "base header"},
            {"share/common/notice.txt", "notice as base ships it"}});
    f.pack("dup", "1.0", {{"bin/dup.exe", lines("dup", 10)}, {"share/common/notice.txt", "notice as dup ships it"}},
           {"base"});
    // Its blob takes a while to arrive: base and dup are decoded and written meanwhile.
    f.pack("tool", "1.0",
           {{"bin/tool.exe", lines("tool 1", 30)}, {"share/tool/a.txt", "a"}, {"share/tool/b.txt", "b one"},
            {"share/tool/c.txt", "c"}, {"share/tool/d.txt", "d"}, {"share/tool/blob.bin", e2e::noise(400 << 10, 7)}},
           {"dup"});
}

// One solid block of 5 MiB in LZMA2 parts of 256 KiB, each starting afresh:
// decoded in parts on several threads, held whole or streamed as the budget says.
void publish_wide(sweep_fixture& f) {
    const std::string wide =
        f.pack("wide", "1.0", {{"data/zeros.bin", std::string(5 << 20, '\0')}, {"data/tail.txt", "tail"}});
    f.repack(wide, {"-m0=LZMA2:c=256k", "-mx=1"});
    f.publish();
}

// The next release changes half of tool's files, drops two, adds one; it
// needs newlib instead of dup, which is then no longer needed.
// tool@1.0 published and installed.
void tool_installed(sweep_fixture& f) {
    publish_tool(f);
    f.publish();
    f.prepare({"install", "tool@1.0", "--yes"});
}

void publish_tool_two(sweep_fixture& f) {
    f.pack("newlib", "1.0", {{"lib/newlib.dll", lines("newlib", 15)}});
    f.pack("tool", "2.0",
           {{"bin/tool.exe", lines("tool 2", 30)}, {"share/tool/a.txt", "a"}, {"share/tool/b.txt", "b two"},
            {"share/tool/e.txt", "e"}},
           {"base", "newlib"});
}

struct fixture_case {
    std::string name;
    std::function<void(sweep_fixture&)> build;
    std::vector<std::string> command;
    bool windows_only = false;  // what it shows happens on Windows only
    // A path part some call of the uninterrupted run must work on: the
    // mechanism the fixture is there for did run.
    std::string shows = "";
};

const std::vector<fixture_case>& fixtures() {
    static const std::vector<fixture_case> all{
        {"install_downloading",
         [](sweep_fixture& f) {
             publish_tool(f);
             f.publish();
         },
         {"install", "tool@1.0", "--yes"}},
        {"install_from_cache",
         [](sweep_fixture& f) {
             publish_tool(f);
             f.publish();
             f.prepare({"install", "tool@1.0", "--yes"});
             f.prepare({"uninstall", "tool", "--yes"});
         },
         {"install", "tool@1.0", "--yes"}},
        {"upgrade",
         [](sweep_fixture& f) {
             publish_tool(f);
             publish_tool_two(f);
             f.publish();
             f.prepare({"install", "tool@1.0", "--yes"});
         },
         {"upgrade", "tool@2.0", "--yes"}},
        {"uninstall",
         tool_installed,
         {"uninstall", "tool", "--yes"}},
        {"install_over_shared",
         [](sweep_fixture& f) {
             publish_tool(f);
             f.publish();
             f.prepare({"install", "base@1.0", "--yes"});
         },
         {"install", "dup@1.0", "--yes"}},
        // dup writes over bin/dup.exe of the recorded other, and over the
        // notice of base, unpacked just before it by the same run.
        {"install_over_shared_twice",
         [](sweep_fixture& f) {
             publish_tool(f);
             f.pack("other", "1.0", {{"bin/dup.exe", "dup as other ships it"}});
             f.publish();
             f.prepare({"install", "other@1.0", "--yes"});
         },
         {"install", "tool@1.0", "--yes"}},
        {"install_force",
         tool_installed,
         {"install", "tool@1.0", "--yes", "--force"}},
        {"update",
         [](sweep_fixture& f) {
             publish_tool(f);
             f.publish(made_days_ago(2));
             f.prepare({"update"});
             publish_tool_two(f);
             f.publish(made_days_ago(1));
         },
         {"update"}},
        {"install_streamed",
         [](sweep_fixture& f) {
             // A block of 360 KiB over a budget of 128 KiB: streamed into temporaries beside their files.
             f.pack("big", "1.0",
                    {{"data/one.bin", e2e::noise(120 << 10, 1)}, {"data/two.bin", e2e::noise(120 << 10, 2)},
                     {"data/three.bin", e2e::noise(120 << 10, 3)}, {"data/small.txt", "small"}});
             f.publish();
             f.set_budget(128 << 10);
         },
         {"install", "big@1.0", "--yes"}, false, "packages/.journal"},
        {"install_in_parts", publish_wide, {"install", "wide@1.0", "--yes"}},
        {"install_streamed_in_parts",
         [](sweep_fixture& f) {
             publish_wide(f);
             f.set_budget(2 << 20);
         },
         {"install", "wide@1.0", "--yes"}, false, "packages/.journal"},
        {"uninstall_held",
         [](sweep_fixture& f) {
             f.pack("tool", "1.0", {{"bin/tool.exe", f.holdable_image()}, {"share/tool/readme.txt", "1.0"}});
             f.publish();
             f.prepare({"install", "tool@1.0", "--yes"});
             f.hold_while_swept("bin/tool.exe");
         },
         {"uninstall", "tool", "--yes"}, true, "packages/.aside"},
        // The repository rotates its index key: the statement, the keys the
        // pair may be signed with and the pair itself change in one update.
        {"update_rotating_keys",
         [](sweep_fixture& f) {
             publish_tool(f);
             f.publish(made_days_ago(2));
             f.prepare({"update"});
             const fs::path keys = f.repo().dir().parent_path() / "keys";
             const fs::path root = e2e::make_key_pair(keys, "root"), index2 = e2e::make_key_pair(keys, "index2");
             f.repo().trust({e2e::public_half(root)}, 1, e2e::public_half(index2), {e2e::signing_key(), root});
             f.repo().sign_index_with(index2);
             publish_tool_two(f);
             f.publish(made_days_ago(1));
         },
         {"update"}, false, "packages/.index-keys"},
    };
    return all;
}

class Sweep : public ::testing::TestWithParam<std::tuple<std::size_t, stop_mode>> {};

TEST_P(Sweep, EveryCrashPointHoldsAndTheRerunFinishesTheJob) {
    const auto [which, mode] = GetParam();
    const fixture_case& c = fixtures().at(which);
    // Flushes cost nothing on a RAM disk; the sweep models them from its log.
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    const runner installer = runner::from_environment();
    if (mode == stop_mode::power_loss && installer.windows()) GTEST_SKIP() << "power loss is modelled on POSIX";
    if (c.windows_only && !installer.windows()) GTEST_SKIP() << "it happens on Windows only";
    sweep_fixture fixture(installer);
    c.build(fixture);
#ifndef TESSARY_SWEEP_STRIDE_FACTOR
#define TESSARY_SWEEP_STRIDE_FACTOR 1
#endif
    const sweep_summary summary = fixture.sweep(c.command, mode, stride_for(TESSARY_SWEEP_STRIDE_FACTOR));
    const std::string report = describe(c.name, mode, summary);
    std::cout << report;
    if (const char* file = std::getenv("TESSARY_SWEEP_REPORT")) std::ofstream(file, std::ios::app) << report;
    ASSERT_EQ(summary.finished_status, 0) << summary.finished_err;
    if (!c.shows.empty()) {
        EXPECT_TRUE(summary.called_on(c.shows)) << "no call on " << c.shows;
    }
    for (const finding& f : summary.findings) {
        ADD_FAILURE() << c.name << " (" << mode_name(mode) << ") k=" << f.k << " before " << f.call
                      << (f.image.empty() ? "" : " [" + f.image + "]") << ": " << f.what;
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<std::size_t, stop_mode>>& info) {
    const auto [which, mode] = info.param;
    return fixtures().at(which).name + (mode == stop_mode::death ? "_death" : "_power_loss");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Sweep,
                         ::testing::Combine(::testing::Range<std::size_t>(0, fixtures().size()),
                                            ::testing::Values(stop_mode::death, stop_mode::power_loss)),
                         case_name);

}  // namespace
}  // namespace tessary::install::sweep
