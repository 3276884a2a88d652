#pragma once
// The crash-point sweep of one fixture: a repository served over TLS on
// loopback, a root prepared by earlier commands, and one command that is run
// once uninterrupted (counting its calls that change the disk), then again
// for every k, stopped dead just before call k. In the power-loss mode what
// no flush had made durable is also lost (power_loss.hpp), in two images:
// every name change not yet durable kept, and every one undone. After each
// stop the tree must hold the invariant (invariant.hpp), and the command run
// again must leave the tree and records an uninterrupted run leaves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/sweep/call_log.hpp"
#include "tests/sweep/invariant.hpp"

namespace tessary::install::sweep {

namespace fs = std::filesystem;

enum class stop_mode { death, power_loss };
std::string mode_name(stop_mode mode);
// How a test's name shows it.
inline void PrintTo(stop_mode mode, std::ostream* out) { *out << mode_name(mode); }

// What runs the installer: the Linux crash runner, or the Windows one under
// Wine (TESSARY_WINE and TESSARY_WINDOWS_BUILD set).
struct runner {
    fs::path program;
    std::optional<fs::path> wine;
    static runner from_environment();
    bool windows() const { return wine.has_value(); }
};

struct run_outcome {
    int status = -1;
    std::string out;
    std::string err;
    call_log log;
};

// One broken stop: where it happened and what broke.
struct finding {
    std::uint64_t k = 0;
    std::string image;  // "" (death), "names kept", "names undone"
    std::string call;   // the call it stopped before
    std::string what;   // "invariant: ..." or "rerun: ..."
};

struct sweep_summary {
    std::uint64_t total = 0;        // calls of the uninterrupted run
    int finished_status = -1;       // its exit status
    std::string finished_err;       // and what it said
    // Whether one of its calls worked on a path holding `part` ('/' between names).
    bool called_on(const std::string& part) const;
    std::vector<std::string> finished_paths;
    std::uint64_t points = 0;       // crash points tried
    std::uint64_t held = 0;         // every image of the point held the invariant
    std::uint64_t rerun_equal = 0;  // every rerun ended as the uninterrupted run
    std::vector<finding> findings;
};

class sweep_fixture {
public:
    explicit sweep_fixture(const runner& installer);
    ~sweep_fixture();

    // The repository the fixture publishes into; served at url().
    e2e::published_repo& repo() { return repo_; }
    // Packs an archive and keeps its payload for the invariant.
    std::string pack(const std::string& name, const std::string& version, const fixture7z::file_list& files,
                     const std::vector<std::string>& deps = {});
    // Packs it again with other 7zz switches (block size, method), its
    // meta files unchanged; before anything that depends on it is packed.
    void repack(const std::string& archive, const std::vector<std::string>& switches);
    // Signs the index and starts serving; may be called again to republish.
    void publish(const e2e::env_list& index_env = {}, const std::vector<std::string>& options = {});
    std::string url() const;

    // Runs a command in the starting root, uninterrupted: how a fixture
    // prepares the tree the swept command starts on.
    run_outcome prepare(const std::vector<std::string>& args, const e2e::env_list& env = {});
    // The decode budget of the swept runs (0: the installer's own).
    void set_budget(std::uint64_t budget) { budget_ = budget; }
    // Under Wine: another program holds this file of the tree (as a mapped
    // image: it can be renamed, not removed) while each swept run runs.
    void hold_while_swept(const std::string& path) { held_ = path; }
    // The holder's bytes: a real image it can map.
    std::string holdable_image() const;
    const runner& installer() const { return installer_; }

    // Sweeps `args` (--yes is added) from the starting root in `mode`, at
    // k = 1, 1 + stride, ... and the last call.
    sweep_summary sweep(const std::vector<std::string>& args, stop_mode mode, std::uint64_t stride,
                        const e2e::env_list& env = {});

    const fs::path& start_root() const { return start_; }

private:
    struct point_result;
    run_outcome run(const fs::path& root, const std::vector<std::string>& args, const e2e::env_list& env,
                    const fs::path& log, std::uint64_t stop, bool model) const;
    // run, with the held file held when one is set.
    run_outcome run_swept(const fs::path& root, const std::vector<std::string>& args, const e2e::env_list& env,
                          const fs::path& log, std::uint64_t stop, bool model) const;
    std::vector<std::string> index_breaks(const fs::path& root, const invariant_context& context) const;
    fs::path make_root(const fs::path& dir) const;
    void copy_root(const fs::path& from, const fs::path& to) const;
    tree_image outside(const fs::path& root) const;
    point_result sweep_point(std::uint64_t k, const std::vector<std::string>& args, const e2e::env_list& env,
                             stop_mode mode, const invariant_context& context, const tree_image& outside_before,
                             int finished_status) const;
    std::vector<std::string> rerun_breaks(const fs::path& root, const std::vector<std::string>& args,
                                          const e2e::env_list& env, const tree_image& finished,
                                          int finished_status) const;

    runner installer_;
    testing::scratch_dir scratch_;
    e2e::published_repo repo_;
    std::unique_ptr<e2e::nginx_server> web_;
    std::map<std::string, archive_payload> archives_;
    fs::path start_;
    std::uint64_t budget_ = 0;
    std::string held_;
};

// One line per finding, and the counts, for the test's output and the report.
std::string describe(const std::string& fixture, stop_mode mode, const sweep_summary& summary);

// TESSARY_SWEEP_STRIDE when set (1: every k), else `ci_stride`.
std::uint64_t stride_for(std::uint64_t ci_stride);

}  // namespace tessary::install::sweep
