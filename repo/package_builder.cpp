/*
 * Builds one release archive from a staging directory and publishes it in the repository.
 * build_package checks the request, scans the payload, resolves the direct dependencies and
 * expands them to the complete list, then writes four metadata files and packs everything in a
 * scratch directory. The archive gets its final name only after it has been tested. All dependency
 * lookups go through one archive_cache, which owns the loaded archives, so the raw pointers passed
 * between the helpers stay valid only as long as the cache does.
 */
#include "repo/package_builder.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <system_error>

#include "maplume/number.hpp"
#include "maplume/write.hpp"
#include "repo/file_io.hpp"
#include "repo/machine_code.hpp"
#include "repo/package_archive.hpp"
#include "repo/pack_progress.hpp"
#include "repo/payload_scan.hpp"
#include "repo/release_name.hpp"
#include "repo/seven_zip_writer.hpp"
#include "repo/value_pool.hpp"

namespace tessary::install::repo {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t schema_version = 1;

// Archives of the repository read while packing, each at most once.
class archive_cache {
public:
    explicit archive_cache(fs::path repo_dir) : repo_dir_(std::move(repo_dir)) {}

    result<const package_archive*> get(const std::string& path) {
        if (auto found = loaded_.find(path); found != loaded_.end()) return found->second.get();
        auto archive = load_package_archive(repo_dir_, path);
        if (!archive) return fail(archive.error());
        // Taken before the move below. The map owns the archive through a unique_ptr, so this
        // address holds when later entries are added.
        const package_archive* raw = archive->get();
        loaded_.emplace(path, std::move(archive.value()));
        return raw;
    }

    // The newest release of a package: highest version, then highest revision.
    result<const package_archive*> newest(std::string_view wanted) {
        std::string_view name = wanted, version;
        if (auto at = wanted.find('@'); at != std::string_view::npos) {
            name = wanted.substr(0, at);
            version = wanted.substr(at + 1);
        }
        auto paths = list_repository_archives(repo_dir_);
        if (!paths) return fail(paths.error());
        const package_archive* best = nullptr;
        for (const auto& path : paths.value()) {
            // The name is compared with the archive's metadata, not its file name, so every
            // archive in the repository is loaded, and one that cannot be read fails the search.
            auto archive = get(path);
            if (!archive) return fail(archive.error());
            const package_archive* a = archive.value();
            if (a->info.name.str() != name) continue;
            if (!version.empty() && a->info.version.str() != version) continue;
            // The comparison is strict, so of two equal releases the one whose path sorts first is
            // kept.
            if (!best || release_less(*best, *a)) best = a;
        }
        if (!best) return fail("no archive of package '" + std::string(wanted) + "' in the repository");
        return best;
    }

private:
    static bool release_less(const package_archive& a, const package_archive& b) {
        int order = compare_versions(a.info.version.str(), b.info.version.str());
        if (order != 0) return order < 0;
        // Revisions are compared as numbers: 2 comes before 10, which a text comparison would
        // reverse.
        return maplume::u64_or_zero(a.info.revision) < maplume::u64_or_zero(b.info.revision);
    }

    fs::path repo_dir_;
    std::map<std::string, std::unique_ptr<package_archive>, std::less<>> loaded_;
};

result<const package_archive*> resolve_dependency(archive_cache& cache, const fs::path& repo_dir,
                                                  const std::string& wanted) {
    std::error_code ec;
    // Anything longer than ".7z" that ends in it is taken as an archive path; the rest is looked
    // up as NAME or NAME@VERSION.
    if (wanted.size() > 3 && wanted.ends_with(".7z")) {
        if (auto safe = check_archive_path(wanted); !safe) return fail(safe.error());
        if (!fs::is_regular_file(repo_dir / wanted, ec))
            return fail("dependency not in the repository: " + wanted);
        return cache.get(wanted);
    }
    return cache.newest(wanted);
}

struct alldep_row {
    std::string path;
    std::uint64_t size;
    std::string sha256;
};

// Dependencies first: each direct dependency's own complete list, then itself.
result<std::vector<alldep_row>> complete_dependencies(
    archive_cache& cache, const std::vector<const package_archive*>& direct) {
    std::vector<alldep_row> rows;
    // Keeps the first occurrence of a path. With A needing Z, and B needing Z and A, the direct
    // list A, B gives Z, A, B: whatever is already present has its own dependencies ahead of it.
    auto add = [&](const package_archive& a) {
        bool seen = std::any_of(rows.begin(), rows.end(),
                                [&](const alldep_row& r) { return r.path == a.path; });
        if (!seen) rows.push_back({a.path, a.size, a.sha256});
    };
    for (const package_archive* dep : direct) {
        for (const auto& listed : dep->alldeps.archives) {
            auto target = cache.get(std::string(listed.path.str()));
            if (!target) return fail(dep->path + " needs " + std::string(listed.path.str()) + ": " +
                                     target.error());
            // A dependency was packed against one exact archive. If that path now holds different
            // content, the recorded list no longer describes it, so the build stops.
            if (target.value()->sha256 != listed.sha256.str())
                return fail(dep->path + " records a sha256 for " + std::string(listed.path.str()) +
                            " that differs from the published archive");
            // The row takes size and digest from the archive on disk, not from the values the
            // dependency recorded.
            add(*target.value());
        }
        add(*dep);
    }
    return rows;
}

std::string files_list_text(const std::vector<std::string>& paths) {
    std::string text;
    // Each path ends with a newline, the last one too. scan_payload refuses control characters in
    // names, so a path cannot itself break a line.
    for (const auto& p : paths) text += p + "\n";
    return text;
}

}  // namespace

result<std::string> build_package(const package_request& request) {
    if (auto s = check_package_name(request.name); !s) return fail(s.error());
    if (!is_release_version(request.version))
        return fail("version must be digits separated by dots, got '" + request.version + "'");
    auto revision = maplume::to_uint64(request.revision);
    // The prefix test keeps "0x10" out whatever notations the number parser accepts.
    if (!revision || request.revision.starts_with("0x") || request.revision.starts_with("0X"))
        return fail("revision must be a decimal number, got '" + request.revision + "'");
    std::error_code ec;
    if (!fs::is_directory(request.repo_dir, ec))
        return fail("not a directory: " + request.repo_dir.string());

    // The file name and meta-info.json both use the parsed revision, not the request's text, so
    // the two cannot differ in spelling.
    const std::string archive_name =
        release_file_name(request.name, request.version, *revision);
    const fs::path target = request.repo_dir / archive_name;
    // symlink_status looks at the link itself, so even a dangling link with this name counts as
    // existing.
    if (fs::exists(fs::symlink_status(target, ec)))
        return fail("archive already exists: " + archive_name);

    auto payload = scan_payload(request.staging);
    if (!payload) return fail(payload.error());

    archive_cache cache(request.repo_dir);
    std::vector<const package_archive*> direct;
    for (const auto& wanted : request.dependencies) {
        auto dep = resolve_dependency(cache, request.repo_dir, wanted);
        if (!dep) return fail(dep.error());
        // Compares names only, so another version or revision of the same package is refused as
        // well.
        if (dep.value()->info.name.str() == request.name)
            return fail("a package cannot depend on a release of itself: " + dep.value()->path);
        // Two requests can mean the same archive, such as "zlib" and its full path. The cache
        // returns one pointer per path, so comparing pointers finds the repeat.
        if (std::find(direct.begin(), direct.end(), dep.value()) == direct.end())
            direct.push_back(dep.value());
    }
    auto all = complete_dependencies(cache, direct);
    if (!all) return fail(all.error());

    // The records below hold views, so the pool that makes their values has to stay in scope until
    // to_json has run.
    value_pool pool;
    meta_info info;
    info.schema_version = pool.number(schema_version);
    info.name = pool.text(request.name);
    info.type = pool.text(request.type);
    info.category = pool.text(request.category);
    info.version = pool.text(request.version);
    info.revision = pool.number(*revision);
    info.description = pool.text(request.description);
    info.artifact = pool.text(request.artifact);
    info.rule = pool.text(request.rule);
    dep_list deps;
    deps.schema_version = pool.number(schema_version);
    for (const package_archive* dep : direct) {
        // The same dependencies in the same order are written twice: by package name in
        // meta-info.json and by archive path in meta-deps.json.
        info.dependencies.push_back(pool.text(std::string(dep->info.name.str())));
        deps.archives.push_back(pool.text(dep->path));
    }
    alldep_list alldeps;
    alldeps.schema_version = pool.number(schema_version);
    std::uint64_t total = 0;
    for (const auto& row : all.value()) {
        alldeps.archives.push_back(
            {pool.text(row.path), pool.number(row.size), pool.text(row.sha256)});
        // Sums the dependencies only; the new package is not in its own list. Rows of 100 and 250
        // bytes give a total_size of 350.
        total += row.size;
    }
    alldeps.total_size = pool.number(total);

    auto scratch = scratch_directory::create(request.repo_dir);
    if (!scratch) return fail(scratch.error());
    const fs::path meta_dir = scratch->path() / "meta";
    fs::create_directory(meta_dir, ec);
    if (ec) return fail("cannot create " + meta_dir.string());
    // load_package_archive requires all four names, so leaving one out would make the finished
    // archive unreadable as a dependency.
    const std::vector<std::pair<std::string, std::string>> meta_files{
        {"meta-info.json", maplume::to_json(info) + "\n"},
        {"meta-deps.json", maplume::to_json(deps) + "\n"},
        {"meta-alldeps.json", maplume::to_json(alldeps) + "\n"},
        {"meta-files.txt", files_list_text(payload->paths)},
    };
    std::vector<std::string> meta_names;
    for (const auto& [name, text] : meta_files) {
        if (auto s = write_file(meta_dir / name, text); !s) return fail(s.error());
        meta_names.push_back(name);
    }

    const fs::path work = scratch->path() / archive_name;
    {
        // The payload is the long part: big packages take minutes at -mx=9.
        // Its machine code goes first, in blocks of its own; the rest after it.
        pack_progress progress(work);
        // The callback refers to progress, so progress is declared first and destroyed last. The
        // enclosing block ends both, which clears the line before the metadata is added and the
        // archive tested.
        const while_running tick{[&] { progress.tick(); }};
        std::vector<std::string> machine;
        for (const std::vector<std::string>& block :
             machine_code_blocks(request.staging, payload->files, machine_code_window)) {
            if (auto s = add_files_to_7z(work, request.staging, block, tick, packing::machine_code); !s)
                return fail(s.error());
            // Remembers what has been packed, so that the next call can tell those files from the
            // rest.
            machine.insert(machine.end(), block.begin(), block.end());
        }
        // Works from the top-level names because they cover directories too, which the file list
        // passed above leaves out.
        if (auto s = add_to_7z(work, request.staging, payload->top_level, tick, packing::in_parts, machine); !s)
            return fail(s.error());
    }
    // Added from meta_dir so the names land at the archive's top level; scan_payload has already
    // refused payload names there that begin with "meta-".
    if (auto s = add_to_7z(work, meta_dir, meta_names); !s) return fail(s.error());
    if (auto s = test_7z(work); !s) return fail(s.error());
    // Checked again because packing can take minutes, long enough for another run to publish the
    // same release.
    if (fs::exists(fs::symlink_status(target, ec)))
        return fail("archive already exists: " + archive_name);
    if (auto s = move_into_place(work, target); !s) return fail(s.error());
    return archive_name;
}

}  // namespace tessary::install::repo
