#include "repo/index_publisher.hpp"

#include <map>
#include <system_error>

#include "index/index_dates.hpp"
#include "maplume/parse.hpp"
#include "maplume/write.hpp"
#include "repo/dependency_check.hpp"
#include "repo/ed25519_keys.hpp"
#include "repo/file_io.hpp"
#include "repo/package_archive.hpp"
#include "repo/case_clash.hpp"
#include "repo/seven_zip_writer.hpp"
#include "repo/value_pool.hpp"
#include "tree/layout.hpp"

namespace tessary::install::repo {
namespace fs = std::filesystem;
namespace {

// Reports by archive path; the views point into `document`.
struct virustotal_reports {
    repository_index document;
    std::map<std::string, const vt_report*, std::less<>> by_path;
};

result<std::unique_ptr<virustotal_reports>> load_virustotal(const fs::path& file,
                                                            const repository_contents& repo) {
    auto reports = std::make_unique<virustotal_reports>();
    if (file.empty()) return reports;
    auto text = read_file(file);
    if (!text) return fail(text.error());
    if (!maplume::parse(std::move(text.value()), reports->document))
        return fail("not a valid report file: " + file.string());
    for (const auto& entry : reports->document.archives) {
        std::string path(entry.path.str());
        if (!repo.find(path)) return fail("report for an archive not in the repository: " + path);
        reports->by_path[path] = &entry.virustotal;
    }
    return reports;
}

repository_entry make_entry(const package_archive& a, value_pool& pool) {
    repository_entry e;
    e.path = pool.text(a.path);
    e.name = a.info.name;
    e.rule = a.info.rule;
    e.artifact = a.info.artifact;
    e.version = a.info.version;
    e.revision = a.info.revision;
    e.description = a.info.description;
    e.meta_deps.schema_version = a.deps.schema_version;
    e.meta_deps.archives = a.deps.archives;
    e.meta_alldeps.schema_version = a.alldeps.schema_version;
    e.meta_alldeps.total_size = a.alldeps.total_size;
    e.meta_alldeps.archives = a.alldeps.archives;
    e.size = pool.number(a.size);
    e.sha256 = pool.text(a.sha256);
    return e;
}

}  // namespace

result<std::size_t> publish_index(const index_request& request) {
    if (request.variant != shared_variant && request.variant != static_variant)
        return fail("variant must be shared or static, got '" + request.variant + "'");
    if (!request.base_url.empty() && request.base_url.back() != '/')
        return fail("base URL must end with /");

    auto repo = load_repository(request.repo_dir);
    if (!repo) return fail(repo.error());
    std::vector<std::string> paths;
    for (const auto& [path, archive] : repo->archives) paths.push_back(path);
    if (auto s = check_case_clash(paths, {}, "archive paths differ only in case: "); !s)
        return fail(s.error());
    if (auto s = check_dependencies(repo.value()); !s) return fail(s.error());
    auto reports = load_virustotal(request.virustotal_file, repo.value());
    if (!reports) return fail(reports.error());

    value_pool pool;
    repository_index index;
    index.schema_version = pool.number(1);
    index.variant = pool.text(request.variant);
    if (!request.base_url.empty()) index.base_url = pool.text(request.base_url);
    for (const auto& [path, archive] : repo->archives) {
        index.archives.push_back(make_entry(*archive, pool));
        if (auto found = reports.value()->by_path.find(path); found != reports.value()->by_path.end())
            index.archives.back().virustotal = *found->second;
    }

    auto scratch = scratch_directory::create(request.repo_dir);
    if (!scratch) return fail(scratch.error());
    const fs::path json_dir = scratch->path() / "json";
    std::error_code ec;
    fs::create_directory(json_dir, ec);
    if (ec) return fail("cannot create " + json_dir.string());
    if (auto s = write_file(json_dir / index_json_name, maplume::to_json(index) + "\n"); !s)
        return fail(s.error());

    // A member of its own: an unknown key in index.json would make older
    // installers refuse the whole index.
    index_meta meta;
    meta.schema_version = pool.number(1);
    meta.made = pool.text(utc_time_text(request.made));
    meta.expires = pool.text(utc_time_text(request.made + request.valid_for));
    if (auto s = write_file(json_dir / index_meta_name, maplume::to_json(meta) + "\n"); !s) return fail(s.error());

    const fs::path archive = scratch->path() / index_archive_name;
    if (auto s = add_to_7z(archive, json_dir, {std::string(index_json_name), std::string(index_meta_name)}); !s)
        return fail(s.error());
    auto bytes = read_file(archive);
    if (!bytes) return fail(bytes.error());
    auto signature = sign_with_key_file(request.private_key, bytes.value());
    if (!signature) return fail(signature.error());
    // A signature the key's own public half rejects is never published.
    if (auto s = verify_with_key_file(request.private_key, bytes.value(), signature.value()); !s)
        return fail(s.error());
    const fs::path sig = scratch->path() / index_signature_name;
    if (auto s = write_file(sig, signature.value()); !s) return fail(s.error());

    if (auto s = move_into_place(archive, request.repo_dir / index_archive_name); !s)
        return fail(s.error());
    if (auto s = move_into_place(sig, request.repo_dir / index_signature_name); !s)
        return fail(s.error());
    return index.archives.size();
}

}  // namespace tessary::install::repo
