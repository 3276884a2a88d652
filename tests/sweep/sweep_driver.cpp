/*
 * Stops an installer command before chosen disk-changing calls and checks what each stop leaves. A
 * sweep first runs the command to its end on a copy of the start root, which gives the number of
 * calls and the tree to compare with. Worker threads then take the stop points; each gets its own
 * root, is checked against the invariant and has the command run again. The start root, the
 * archives' contents and the served repository are shared: they are set up before a sweep and only
 * read during it.
 */
#include "tests/sweep/sweep_driver.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/run_process.hpp"
#include "tests/sweep/power_loss.hpp"

namespace tessary::install::sweep {
namespace {

constexpr const char* tree_name = "shared";

// Wine shows the root directory as drive Z:, so /tmp/x becomes Z:\tmp\x.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing is refused like one that is not set.
    if (value == nullptr || *value == '\0') throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    // Unset and empty both give the fallback, but text that does not start with a number gives 0,
    // so callers must cope with 0.
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Files set aside are named by the time they went; once let go, the next run clears them.
tree_image without_set_aside(tree_image image) {
    // Has to be applied to both trees of a comparison, or names made from different times would
    // show up as differences.
    std::erase_if(image, [](const auto& entry) { return entry.first.starts_with("packages/.aside"); });
    return image;
}

std::string call_text(const logged_call& call, const fs::path& root) {
    // Cuts the point's own root off, so that a call reads the same at each point:
    // <root>/shared/index.7z becomes shared/index.7z. A log written under Wine may spell the root
    // the Windows way, hence the second prefix. Paths outside the root stay whole.
    const auto shown = [&](const fs::path& p) {
        const std::string text = p.string();
        const std::string prefix = root.string() + "/";
        const std::string windows_prefix = windows_path(root) + "\\";
        if (text.starts_with(prefix)) return text.substr(prefix.size());
        if (text.starts_with(windows_prefix)) return text.substr(windows_prefix.size());
        return text;
    };
    std::string text = call.operation + " " + shown(call.path);
    if (!call.destination.empty()) text += " -> " + shown(call.destination);
    return text;
}

}  // namespace

std::string mode_name(stop_mode mode) { return mode == stop_mode::death ? "death" : "power loss"; }

runner runner::from_environment() {
    // Being set is enough to choose the Windows build; an empty value then fails in required_env
    // instead of falling back to the native program.
    if (std::getenv("TESSARY_WINE") != nullptr) {
        return {fs::path(required_env("TESSARY_WINDOWS_BUILD")) / "tests" / "sweep" / "crash_runner.exe",
                fs::path(required_env("TESSARY_WINE"))};
    }
    return {fs::path(TESSARY_CRASH_RUNNER), std::nullopt};
}

// What one stop point showed. Both flags start true and are cleared by findings, so a point
// without findings counts as good on both.
struct sweep_fixture::point_result {
    std::uint64_t k = 0;
    std::string call;
    bool held = true;
    bool rerun_equal = true;
    std::vector<finding> findings;
};

sweep_fixture::sweep_fixture(const runner& installer)
    : installer_(installer),
      repo_(scratch_.path() / "www" / "repo", scratch_.path() / "stage", tree_name),
      start_(scratch_.path() / "start") {
    make_root(start_);
    if (installer_.windows()) {
        // The Windows build trusts the test CA through the prefix's ROOT store only.
        const fs::path helper = installer_.program.parent_path().parent_path() / "add_root_ca.exe";
        testing::process_options options;
        // Silences Wine's own debug output, so that the error text is the helper's.
        options.environment = {{"WINEDEBUG", "-all"}};
        const testing::process_result added = testing::run_process(
            {installer_.wine->string(), helper.string(), windows_path(e2e::e2e_ca_file())}, options);
        if (added.exit_status != 0) throw std::runtime_error("add_root_ca failed: " + added.err);
    }
}

sweep_fixture::~sweep_fixture() = default;

// Keeps, beside the packed archive, the contents and digest the checker will expect of it. An
// archive has to go through here for its record in installed.list to be accepted.
std::string sweep_fixture::pack(const std::string& name, const std::string& version,
                                const fixture7z::file_list& files, const std::vector<std::string>& deps) {
    const std::string archive = repo_.pack(name, version, "1", files, deps);
    archive_payload& payload = archives_[archive];
    for (const auto& [path, bytes] : files) payload.files[path] = bytes;
    payload.sha256 = repo_.sha256(archive);
    return archive;
}

// Packs the same files again with other 7z switches. The expected contents therefore stay as they
// are and only the digest is taken anew. The archive must have come from pack, or at() throws.
void sweep_fixture::repack(const std::string& archive, const std::vector<std::string>& switches) {
    const fs::path unpacked = scratch_.path() / "repack" / archive;
    fs::create_directories(unpacked);
    const fs::path file = repo_.dir() / archive;
    if (!fixture7z::run_quiet("7zz x -y -bd -o" + fixture7z::shell_quote(unpacked.string()) + " " +
                              fixture7z::shell_quote(file.string())))
        throw std::runtime_error("7zz x " + archive + " failed");
    // 7z adds to an archive that exists, so the old one has to go first.
    fs::remove(file);
    if (!fixture7z::make_7z(file, unpacked, switches)) throw std::runtime_error("7zz a " + archive + " failed");
    archives_.at(archive).sha256 = repo_.sha256(archive);
}

// Indexes the repository again on each call but starts the server only once; it serves the
// directory itself, so the address stays the same for later calls.
void sweep_fixture::publish(const e2e::env_list& index_env, const std::vector<std::string>& options) {
    repo_.index("", index_env, options);
    if (!web_) {
        web_ = std::make_unique<e2e::nginx_server>(scratch_.path() / "nginx",
                                                   std::vector<e2e::nginx_location>{{"/repo/", repo_.dir(), ""}});
    }
}

// Needs an earlier publish, which creates the server. Every run of the installer asks for this
// address.
std::string sweep_fixture::url() const { return web_->url("/repo/"); }

// Lays out a root without the tree under test: a neighbouring tree, a loose file and the program.
// The first two are there so that outside can show whether a run touched anything that is not its
// own.
fs::path sweep_fixture::make_root(const fs::path& dir) const {
    fs::create_directories(dir / "static");
    fixture7z::write_file(dir / "static" / "kept.txt", "the other variant's tree");
    fixture7z::write_file(dir / "notes.txt", "beside the trees");
    const fs::path program = dir / installer_.program.filename();
    // Every later root links to this copy, on the scratch directory's volume.
    fs::copy_file(installer_.program, program);
    fs::permissions(program, fs::status(installer_.program).permissions());
    return program;
}

// Copies a root for one run. The program is hard-linked, which spares a copy per stop point but
// needs both roots on one volume; everything else is copied, so a run cannot change the root it
// came from through it.
void sweep_fixture::copy_root(const fs::path& from, const fs::path& to) const {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.path().filename() == installer_.program.filename()) {
            fs::create_hard_link(entry.path(), to / entry.path().filename());
        } else {
            fs::copy(entry.path(), to / entry.path().filename(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
    }
}

// All of a root except the swept tree and the program. "shared/index.7z" is dropped while
// "static/kept.txt" stays; the slash in the prefix keeps a neighbour such as "shared-old" in the
// image.
tree_image sweep_fixture::outside(const fs::path& root) const {
    tree_image image = read_image(root);
    std::erase_if(image, [&](const auto& entry) {
        const std::string& path = entry.first;
        return path == tree_name || path.starts_with(std::string(tree_name) + "/") ||
               path == installer_.program.filename().string();
    });
    return image;
}

// Runs the installer once with the sweep's settings in its environment and reads back the call
// log. A stop of 0 lets it run to its end.
run_outcome sweep_fixture::run(const fs::path& root, const std::vector<std::string>& args, const e2e::env_list& env,
                               const fs::path& log, std::uint64_t stop, bool model) const {
    std::vector<std::string> argv;
    if (installer_.wine) argv.push_back(installer_.wine->string());
    argv.push_back((root / installer_.program.filename()).string());
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::env_list changes{{"TESSARY_REPO_URL_SHARED", url()}};
    changes.insert(changes.end(), env.begin(), env.end());
    // The program opens the log under Wine and needs the Windows spelling, while the driver reads
    // the same file by its own path.
    changes.emplace_back("TESSARY_SWEEP_LOG", installer_.wine ? windows_path(log) : log.string());
    changes.emplace_back("TESSARY_SWEEP_STOP", std::to_string(stop));
    changes.emplace_back("TESSARY_SWEEP_MODEL", model ? "1" : "0");
    if (budget_ != 0) changes.emplace_back("TESSARY_SWEEP_UNPACK_BUDGET", std::to_string(budget_));
    changes.emplace_back("TESSARY_SWEEP_BRIEF_IN_USE_WAIT", "1");
    testing::process_options options;
    if (installer_.wine) {
        // The test CA is in the prefix's ROOT store, the only place the Windows build looks.
        options.environment = {{"TESSARY_REPO_URL", std::nullopt},   {"TESSARY_REPO_URL_STATIC", std::nullopt},
                               {"SSL_CERT_FILE", std::nullopt},      {"SSL_CERT_DIR", std::nullopt},
                               {"WINEDEBUG", "-all"}};
        options.environment.insert(options.environment.end(), changes.begin(), changes.end());
    } else {
        options.environment = e2e::installer_environment(changes);
    }
    options.timeout = std::chrono::milliseconds(180000);
    const testing::process_result result = testing::run_process(argv, options);
    run_outcome outcome;
    // A death by signal becomes -1, which no exit status of a program that ended by itself equals
    // on POSIX.
    outcome.status = result.signal != 0 ? -1 : result.exit_status;
    outcome.out = result.out;
    outcome.err = result.err;
    if (result.timed_out) outcome.err += "\n(timed out)";
    // Read after a stopped run too: the log, not the status, tells whether and before which call
    // it stopped.
    outcome.log = parse_call_log(testing::read_bytes(log));
    return outcome;
}

std::string sweep_fixture::holdable_image() const {
    return testing::read_bytes(installer_.program.parent_path().parent_path() / "hold_file.exe");
}

// Like run, but under Wine, when a file is set to be held, a helper process holds it for the
// length of the run. The order matters: the helper must report the hold before the installer
// starts, and must have let go before the caller checks or reruns anything.
run_outcome sweep_fixture::run_swept(const fs::path& root, const std::vector<std::string>& args,
                                     const e2e::env_list& env, const fs::path& log, std::uint64_t stop,
                                     bool model) const {
    if (held_.empty() || !installer_.wine) return run(root, args, env, log, stop, model);
    const fs::path file = root / tree_name / held_;
    const fs::path release = fs::path(log).concat(".release");
    const fs::path helper = installer_.program.parent_path().parent_path() / "hold_file.exe";
    e2e::background_run holder({installer_.wine->string(), helper.string(), "image", windows_path(file),
                                windows_path(release)},
                               {{"WINEDEBUG", "-all"}}, fs::path(log).concat(".holder"));
    // The wait also ends when the helper exits, so a helper that fails does not cost the full
    // minute. The second look at its output tells the two endings apart.
    if (!e2e::wait_for([&] { return holder.out().find("held") != std::string::npos || !holder.running(); },
                       std::chrono::milliseconds(60000)) ||
        holder.out().find("held") == std::string::npos)
        throw std::runtime_error("hold_file did not hold " + file.string() + ": " + holder.err());
    run_outcome outcome = run(root, args, env, log, stop, model);
    // This file is the sign to let go; waiting for the helper's end keeps the hold from reaching
    // into the checks that follow.
    fixture7z::write_file(release, "");
    holder.wait(std::chrono::seconds(60));
    return outcome;
}

// A pair that is neither the old one nor the new one must still serve the
// next command: finished from what waits beside it, or fetched again.
std::vector<std::string> sweep_fixture::index_breaks(const fs::path& root, const invariant_context& context) const {
    // Looks at the index and its signature as a pair. An old index.7z beside a new index.7z.sig
    // passes check_tree, where each file is judged alone, but here it matches neither pair and has
    // to prove itself.
    const tree_image tree = read_image(root / tree_name);
    const auto pair_of = [](const tree_image& image) {
        const auto archive = image.find("index.7z");
        const auto signature = image.find("index.7z.sig");
        return std::pair(archive == image.end() ? std::string("-") : archive->second.bytes,
                         signature == image.end() ? std::string("-") : signature->second.bytes);
    };
    const auto found = pair_of(tree);
    // Both files missing is accepted as well; "-" stands for a missing one.
    if (found == pair_of(context.before) || found == pair_of(context.finished) ||
        found == std::pair(std::string("-"), std::string("-")))
        return {};
    // The command may mend the pair while it runs, so it gets a copy. The rerun that follows must
    // still find the tree as the stop left it.
    const fs::path probe = root.parent_path() / (root.filename().string() + ".probe");
    copy_root(root, probe);
    const run_outcome listed = run(probe, {"list", "--available"}, {}, fs::path(probe).concat(".log"), 0, false);
    std::error_code ignored;
    fs::remove_all(probe, ignored);
    if (listed.status == 0) return {};
    return {"invariant: the index pair is torn and the next command fails: " + listed.err};
}

// Runs a command on the start root itself, so its result becomes the state from which each later
// sweep and stop point begins. Only exit status 0 is accepted.
run_outcome sweep_fixture::prepare(const std::vector<std::string>& args, const e2e::env_list& env) {
    const fs::path log = scratch_.path() / "prepare.log";
    fs::remove(log);
    run_outcome outcome = run(start_, args, env, log, 0, false);
    if (outcome.status != 0) throw std::runtime_error("preparing failed: " + outcome.err);
    return outcome;
}

// Runs the same command again on what the stop left; it must end with the uninterrupted run's
// status and tree. This changes the root, so it has to be the last check made on it.
std::vector<std::string> sweep_fixture::rerun_breaks(const fs::path& root, const std::vector<std::string>& args,
                                                     const e2e::env_list& env, const tree_image& finished,
                                                     int finished_status) const {
    std::vector<std::string> breaks;
    const run_outcome again = run(root, args, env, root.parent_path() / (root.filename().string() + ".rerun.log"),
                                  0, false);
    // Work that the interrupted run finished for it may leave nothing to uninstall.
    const bool finished_before = again.status == 1 && again.err.find("not installed") != std::string::npos &&
                                 !args.empty() && args[0] == "uninstall";
    if (again.status != finished_status && !finished_before) {
        const std::string said = again.err.empty() ? "nothing on standard error; standard output: " + again.out
                                                   : again.err;
        breaks.push_back("rerun: exit status " + std::to_string(again.status) + ": " + said);
    }
    const std::string difference = describe_difference(without_set_aside(read_image(root / tree_name)),
                                                       without_set_aside(finished), 4);
    if (!difference.empty()) breaks.push_back("rerun: the tree differs from an uninterrupted run's:\n" + difference);
    return breaks;
}

// Takes one stop point from a fresh root to its findings. Nothing here changes the fixture, and
// each k has its own directory, so several points can run at the same time.
sweep_fixture::point_result sweep_fixture::sweep_point(std::uint64_t k, const std::vector<std::string>& args,
                                                       const e2e::env_list& env, stop_mode mode,
                                                       const invariant_context& context,
                                                       const tree_image& outside_before,
                                                       int finished_status) const {
    point_result result;
    result.k = k;
    const fs::path dir = scratch_.path() / "points" / std::to_string(k);
    const fs::path root = dir / "root";
    copy_root(start_, root);
    const fs::path log = dir / "calls.log";
    const run_outcome stopped = run_swept(root, args, env, log, k, mode == stop_mode::power_loss);
    // The run may make fewer calls than the uninterrupted one and end before its k-th; no call is
    // then logged as the stop.
    result.call = stopped.log.stopped_at ? call_text(*stopped.log.stopped_at, root) : "(ended before it)";
    const auto found = [&](const std::string& image, const std::string& what, bool invariant) {
        // The last argument chooses the count a finding goes against: the invariant's or the
        // rerun's.
        result.findings.push_back({k, image, result.call, what});
        (invariant ? result.held : result.rerun_equal) = false;
    };
    // Only a run that ended by itself has a status worth comparing; one that was stopped is
    // expected to end differently.
    if (!stopped.log.stopped_at && stopped.status != finished_status)
        found("", "the run ended with " + std::to_string(stopped.status) + ": " + stopped.err, true);
    // Compared before the power-loss images are made and before any rerun, so a difference can
    // only come from the stopped run.
    if (outside(root) != outside_before) found("", "invariant: files outside the tree changed", true);

    std::vector<std::pair<std::string, fs::path>> images;
    if (mode == stop_mode::death) {
        images.emplace_back("", root);
    } else {
        // The order is fixed. Bytes are cut while the files still have the inodes the log names,
        // then the copy is taken as the image with its names kept, and only then are names undone
        // in the original root.
        lose_unflushed_bytes(stopped.log, root / tree_name);
        copy_root(root, dir / "kept");
        undo_unflushed_names(stopped.log, root / tree_name, fs::path(log).concat(".saved"));
        images.emplace_back("names kept", dir / "kept");
        images.emplace_back("names undone", root);
    }
    // A plain death gives one image, a power loss two. Each image is checked first and rerun last,
    // since the rerun repairs what the checks look for.
    for (const auto& [name, image_root] : images) {
        for (const std::string& breach : check_tree(read_image(image_root / tree_name), context))
            found(name, "invariant: " + breach, true);
        for (const std::string& breach : index_breaks(image_root, context)) found(name, breach, true);
        for (const std::string& broken :
             rerun_breaks(image_root, args, env, context.finished, finished_status))
            found(name, broken, false);
    }
    std::error_code ignored;
    // Each point leaves a whole root behind, so it is removed at once; failing to do so does not
    // spoil the result.
    fs::remove_all(dir, ignored);
    return result;
}

// Throws when the sweep cannot be set up; what goes wrong at a single point becomes a finding
// instead, so the other points still run.
sweep_summary sweep_fixture::sweep(const std::vector<std::string>& args, stop_mode mode, std::uint64_t stride,
                                   const e2e::env_list& env) {
    if (mode == stop_mode::power_loss && installer_.windows())
        throw std::runtime_error("the power-loss model needs POSIX file identities");
    sweep_summary summary;
    const fs::path finished_root = scratch_.path() / "finished";
    // The fixture can be swept more than once, and copying into an earlier result would mix two
    // trees.
    fs::remove_all(finished_root);
    copy_root(start_, finished_root);
    const run_outcome finished = run_swept(finished_root, args, env, scratch_.path() / "finished.log", 0, false);
    // The total is written only when the program comes to its end, so without it there is no range
    // of stop points.
    if (!finished.log.total) throw std::runtime_error("the uninterrupted run wrote no total: " + finished.err);
    summary.finished_status = finished.status;
    for (const logged_call& c : finished.log.calls) {
        std::string path = c.path.string();
        // Logs from Windows builds use backslashes; with one spelling, called_on can look for the
        // same text on both systems.
        std::replace(path.begin(), path.end(), '\\', '/');
        summary.finished_paths.push_back(std::move(path));
    }
    summary.finished_err = finished.err;
    summary.total = *finished.log.total;

    invariant_context context;
    context.archives = archives_;
    context.before = read_image(start_ / tree_name);
    context.finished = read_image(finished_root / tree_name);
    // The Windows build ends the lines of installed.list with CR LF, and the checker splits by
    // exactly this text.
    context.line_end = installer_.windows() ? "\r\n" : "\n";
    const tree_image outside_before = outside(start_);
    // Where nothing stopped it, the command must leave a tree that holds too.
    for (const std::string& breach : check_tree(context.finished, context))
        summary.findings.push_back({0, "", "(the uninterrupted run's end)", "invariant: " + breach});

    std::vector<std::uint64_t> ks;
    // With 10 calls and a stride of 4 this gives 1, 5 and 9, and the next line adds 10, so the
    // last call is covered whatever the stride. A stride of 0 is taken as 1, as the loop would not
    // end otherwise.
    for (std::uint64_t k = 1; k <= summary.total; k += std::max<std::uint64_t>(stride, 1)) ks.push_back(k);
    if (!ks.empty() && ks.back() != summary.total) ks.push_back(summary.total);

    // Sized before the threads start, so each writes only to its own slots and needs no lock. It
    // also keeps the findings in the order of k, whichever point finishes first.
    std::vector<point_result> results(ks.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands each index to one thread; a thread ends when it draws one
        // past the last.
        for (std::size_t i; (i = next++) < ks.size();) {
            // An exception that left a thread's function would end the whole test process, so it
            // is turned into a finding for this point.
            try {
                results[i] = sweep_point(ks[i], args, env, mode, context, outside_before, finished.status);
            } catch (const std::exception& e) {
                results[i].k = ks[i];
                results[i].held = false;
                results[i].findings.push_back({ks[i], "", "?", std::string("the sweep itself failed: ") + e.what()});
            }
        }
    };
    std::vector<std::thread> workers;
    // Three threads unless the environment says otherwise. At least one is needed, or no point
    // would be run and the empty results would count as held.
    const std::uint64_t jobs = std::max<std::uint64_t>(env_number("TESSARY_SWEEP_JOBS", 3), 1);
    for (std::uint64_t j = 0; j < jobs; ++j) workers.emplace_back(work);
    // All threads must be done before the results are read below.
    for (std::thread& w : workers) w.join();

    for (const point_result& r : results) {
        ++summary.points;
        summary.held += r.held ? 1 : 0;
        summary.rerun_equal += r.rerun_equal ? 1 : 0;
        summary.findings.insert(summary.findings.end(), r.findings.begin(), r.findings.end());
    }
    return summary;
}

// Tells whether the uninterrupted run made a call on a path containing this text, so that a test
// can make sure its fixture reaches the case it is meant for. Only a call's first path is
// searched, not a rename's destination.
bool sweep_summary::called_on(const std::string& part) const {
    return std::any_of(finished_paths.begin(), finished_paths.end(),
                       [&](const std::string& path) { return path.find(part) != std::string::npos; });
}

// One line of counts, then one line per finding, such as "k=7 before remove shared/x [names kept]:
// ...". The image is left out where there is only one, and k=0 marks the uninterrupted run.
std::string describe(const std::string& fixture, stop_mode mode, const sweep_summary& summary) {
    std::string text = fixture + " (" + mode_name(mode) + "): " + std::to_string(summary.points) +
                       " crash points of " + std::to_string(summary.total) + " calls, " +
                       std::to_string(summary.held) + " held the invariant, " + std::to_string(summary.rerun_equal) +
                       " reruns ended as the uninterrupted run\n";
    for (const finding& f : summary.findings) {
        text += "  k=" + std::to_string(f.k) + " before " + f.call + (f.image.empty() ? "" : " [" + f.image + "]") +
                ": " + f.what + "\n";
    }
    return text;
}

// The environment's stride wins over the caller's, so the same tests can be run more densely or
// more sparsely without being rebuilt.
std::uint64_t stride_for(std::uint64_t ci_stride) { return env_number("TESSARY_SWEEP_STRIDE", ci_stride); }

}  // namespace tessary::install::sweep
