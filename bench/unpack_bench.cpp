// Unpacking and hashing throughput against the reference tools, plus the peak
// memory of unpacking one large solid archive.
//
// usage: bench_unpack [WORK_DIR] [RUNS] [SMALL_COUNT] [LARGE_COUNT]
// The corpus is generated once into WORK_DIR (default /tmp/tessary-unpack-bench)
// and reused by later runs.
//
// usage: bench_unpack --sets RUNS OUT_DIR LABEL=DIR...
// Compares on archives made elsewhere (bench/run), one tab-separated line per
// row: "unpack LABEL OURS_MB_S 7ZZ_MB_S" for each set, then
// "hash all OURS_MB_S OPENSSL_MB_S" over the archives of every set.
//
// usage: bench_unpack --threads RUNS OUT_DIR DIR THREADS...
// Unpacks the archives in DIR as the installer does, with each number of
// decoding threads: one line "threads N MB_S" per number.
//
// usage: bench_unpack --unpack-one ARCHIVE TREE
// Unpacks one archive as the installer does, to be timed from outside.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sevenz/archive_reader.hpp"
#include "archive/extract.hpp"
#include "archive/unpack_engine.hpp"
#include "bench/text_source.hpp"
#include "common/sha256.hpp"
#include "tree/layout.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tessary::install;
using tessary::bench::text_source;

namespace {


void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// Runs argv, waits, returns the child's peak resident set in KiB.
long spawn_peak_kib(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// Makes a set of archives: `count` archives of `files` files of `file_size`.
void make_set(const fs::path& dir, const std::string& stem, int count, int files, std::size_t file_size,
              unsigned seed) {
    fs::create_directories(dir);
    const fs::path source = dir / "source";
    for (int a = 0; a < count; ++a) {
        const fs::path archive = dir / (stem + std::to_string(a) + ".7z");
        if (fs::exists(archive)) continue;
        fs::remove_all(source);
        text_source text(seed + static_cast<unsigned>(a));
        for (int f = 0; f < files; ++f)
            write(source / ("d" + std::to_string(f % 4)) / ("file" + std::to_string(f) + ".txt"), text.make(file_size));
        const std::string tmp = archive.string() + ".tmp";
        if (shell("cd '" + source.string() + "' && 7zz a -bd -bso0 -bsp0 -m0=LZMA2 -mx=1 -ms=1g '" + tmp + "' . ") !=
            0) {
            std::fprintf(stderr, "7zz failed for %s\n", archive.c_str());
            std::exit(1);
        }
        fs::rename(tmp, archive);
    }
    fs::remove_all(source);
}

std::vector<fs::path> archives_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".7z") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct comparison {
    double ours_mb_s;
    double theirs_mb_s;
};

struct silent_progress final : progress_observer {
    void started(std::uint64_t, std::uint64_t) override {}
    void progressed(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void item_done(std::string_view) override {}
    void finished() override {}
};

std::uint64_t unpacked_bytes(const std::vector<fs::path>& archives) {
    std::uint64_t bytes = 0;
    for (const auto& a : archives) bytes += unpacked_size(a).value();
    return bytes;
}

// The installer's unpack step: the directory holding the archives stands in
// for the tree's package cache.
void unpack_as_installer(const fs::path& cache, const std::vector<std::string>& names, const fs::path& tree,
                         const unpack_limits& limits) {
    fs::create_directories(package_cache_path(tree).parent_path());
    fs::create_directory_symlink(fs::absolute(cache), package_cache_path(tree));
    silent_progress quiet;
    const unpack_outcome unpacked = unpack_archives(tree, names, quiet, limits);
    if (!unpacked.ok()) {
        std::fprintf(stderr, "unpack failed: %s\n", unpacked.error.c_str());
        std::exit(1);
    }
}

std::vector<std::string> names_of(const std::vector<fs::path>& archives) {
    std::vector<std::string> names;
    for (const auto& a : archives) names.push_back(a.filename().string());
    return names;
}

comparison compare_unpack(const fs::path& set, const fs::path& out, int runs) {
    const auto archives = archives_in(set);
    const auto names = names_of(archives);
    std::vector<double> ours, theirs;
    for (int r = 0; r < runs; ++r) {
        fs::remove_all(out);
        ours.push_back(seconds_of([&] { unpack_as_installer(set, names, out, default_unpack_limits()); }));
        fs::remove_all(out);
        // One process for the whole set, so process start-up does not count against the tool.
        theirs.push_back(seconds_of([&] {
            shell("7zz x -mmt1 -y -bd -bso0 -bsp0 '-o" + out.string() + "/*' '" + set.string() + "/*.7z'");
        }));
    }
    fs::remove_all(out);
    const double mb = static_cast<double>(unpacked_bytes(archives)) / 1e6;
    return {mb / median(ours), mb / median(theirs)};
}

// MB/s of output for each thread count, the counts' runs interleaved so that
// load from elsewhere falls on all of them alike.
std::vector<double> unpack_by_threads(const fs::path& set, const fs::path& out, int runs,
                                      const std::vector<unsigned>& threads) {
    const auto archives = archives_in(set);
    const auto names = names_of(archives);
    std::vector<std::vector<double>> seconds(threads.size());
    for (int r = 0; r < runs; ++r) {
        for (std::size_t t = 0; t < threads.size(); ++t) {
            fs::remove_all(out);
            unpack_limits limits;
            limits.threads = threads[t];
            seconds[t].push_back(seconds_of([&] { unpack_as_installer(set, names, out, limits); }));
        }
    }
    fs::remove_all(out);
    const double mb = static_cast<double>(unpacked_bytes(archives)) / 1e6;
    std::vector<double> rates;
    for (const auto& s : seconds) rates.push_back(mb / median(s));
    return rates;
}

comparison compare_hash(const std::vector<fs::path>& files, int runs) {
    std::uint64_t bytes = 0;
    std::string list;
    for (const auto& f : files) {
        bytes += fs::file_size(f);
        list += " '" + f.string() + "'";
    }
    std::vector<double> ours, theirs;
    for (int r = 0; r < runs; ++r) {
        ours.push_back(seconds_of([&] {
            for (const auto& f : files)
                if (!sha256_file(f)) std::exit(1);
        }));
        theirs.push_back(seconds_of([&] { shell("openssl dgst -sha256" + list + " > /dev/null"); }));
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    return {mb / median(ours), mb / median(theirs)};
}

void report(const char* label, const comparison& c, const char* peer) {
    std::printf("%-28s ours %8.1f MB/s   %s %8.1f MB/s   ratio %.3f\n", label, c.ours_mb_s, peer, c.theirs_mb_s,
                c.ours_mb_s / c.theirs_mb_s);
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode for the memory measurement: unpack one archive and exit.
    if (argc == 4 && std::string(argv[1]) == "--extract-one") {
        const status s = extract_archive(argv[2], argv[3], {});
        if (!s) std::fprintf(stderr, "%s\n", s.error().c_str());
        return s ? 0 : 1;
    }
    // Child mode for timing one archive from outside: the installer's unpack
    // step with its default threads and memory budget.
    if (argc == 4 && std::string(argv[1]) == "--unpack-one") {
        const fs::path archive = fs::absolute(argv[2]);
        unpack_as_installer(archive.parent_path(), {archive.filename().string()}, argv[3], default_unpack_limits());
        return 0;
    }
    if (argc >= 6 && std::string(argv[1]) == "--threads") {
        std::vector<unsigned> threads;
        for (int i = 5; i < argc; ++i) threads.push_back(static_cast<unsigned>(std::atoi(argv[i])));
        const auto rates = unpack_by_threads(argv[4], argv[3], std::atoi(argv[2]), threads);
        for (std::size_t t = 0; t < threads.size(); ++t) std::printf("threads\t%u\t%.1f\n", threads[t], rates[t]);
        return 0;
    }
    if (argc >= 5 && std::string(argv[1]) == "--sets") {
        const int runs = std::atoi(argv[2]);
        const fs::path out = argv[3];
        std::vector<fs::path> hashed;
        for (int i = 4; i < argc; ++i) {
            const std::string spec = argv[i];
            const auto eq = spec.find('=');
            if (eq == std::string::npos) return 2;
            const fs::path dir = spec.substr(eq + 1);
            const comparison c = compare_unpack(dir, out, runs);
            std::printf("unpack\t%s\t%.1f\t%.1f\n", spec.substr(0, eq).c_str(), c.ours_mb_s, c.theirs_mb_s);
            std::fflush(stdout);
            for (const auto& p : archives_in(dir)) hashed.push_back(p);
        }
        const comparison h = compare_hash(hashed, runs);
        std::printf("hash\tall\t%.1f\t%.1f\n", h.ours_mb_s, h.theirs_mb_s);
        return 0;
    }
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/tessary-unpack-bench");
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int small_count = argc > 3 ? std::atoi(argv[3]) : 200;
    const int large_count = argc > 4 ? std::atoi(argv[4]) : 3;

    const auto generation = seconds_of([&] {
        make_set(work / "small", "small", small_count, 8, 128 * 1024, 1000);       // ~1 MB each
        make_set(work / "large", "large", large_count, 50, 1024 * 1024, 5000);     // ~50 MB each
        make_set(work / "solid200", "solid", 1, 200, 1024 * 1024, 9000);           // one 200 MB block
    });
    std::printf("corpus ready in %.1f s (%d x 1 MB, %d x 50 MB, 1 x 200 MB solid), median of %d runs\n",
                generation, small_count, large_count, runs);

    const fs::path out = work / "out";
    report("unpack 1 MB archives", compare_unpack(work / "small", out, runs), "7zz -mmt1");
    report("unpack 50 MB archives", compare_unpack(work / "large", out, runs), "7zz -mmt1");

    std::vector<fs::path> hashed = archives_in(work / "small");
    for (const auto& p : archives_in(work / "large")) hashed.push_back(p);
    for (const auto& p : archives_in(work / "solid200")) hashed.push_back(p);
    report("sha256 of the archives", compare_hash(hashed, runs), "openssl  ");

    const fs::path solid = archives_in(work / "solid200").front();
    const auto total = unpacked_size(solid).value();
    fs::remove_all(out);
    const long ours_kib = spawn_peak_kib({"/proc/self/exe", "--extract-one", solid.string(), out.string()});
    fs::remove_all(out);
    const long theirs_kib = spawn_peak_kib({"7zz", "x", "-mmt1", "-y", "-bd", "-o" + out.string(), solid.string()});
    fs::remove_all(out);
    std::printf("peak RSS unpacking %.0f MB solid: ours %.1f MB, 7zz -mmt1 %.1f MB\n", total / 1e6, ours_kib / 1024.0,
                theirs_kib / 1024.0);
    return 0;
}
