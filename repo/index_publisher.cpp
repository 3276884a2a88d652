/*
 * Builds a repository's index from its archives, signs it and puts both files in place.
 * publish_index first checks the request, the key against the newest trust statement, the archive
 * paths and dependencies, and the optional VirusTotal reports. Then it turns each archive into an
 * entry, writes the JSON into a scratch directory, packs it, signs the packed bytes and checks
 * that signature. The two moves at the end are the first change to the published pair.
 */
#include "repo/index_publisher.hpp"

#include <map>
#include <optional>
#include <string>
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
#include "repo/trust_publisher.hpp"
#include "repo/value_pool.hpp"
#include "tree/layout.hpp"

namespace tessary::install::repo {
namespace fs = std::filesystem;
namespace {

// Reports by archive path; the views point into `document`.
struct virustotal_reports {
    // by_path points at reports inside document.archives, so document must not be parsed again or
    // changed once the map is filled.
    repository_index document;
    std::map<std::string, const vt_report*, std::less<>> by_path;
};

// What is wrong with one text field of a report, if anything.
std::optional<std::string> text_problem(const maplume::value_t& value, const std::string& field) {
    if (value.kind == maplume::value_kind::absent || value.kind == maplume::value_kind::null)
        return field + " is missing";
    if (value.kind != maplume::value_kind::string) return field + " is not a string";
    if (value.text.empty()) return field + " is empty";
    return std::nullopt;
}

// The installer shows every detection as engine, category and result under the
// report's link, so each must be there. A report that is not an object leaves
// no url behind and is caught by that check.
std::optional<std::string> report_problem(const vt_report& report) {
    // A report with a url and no detections passes. Detections are counted from 0 in messages, so
    // the second one reads virustotal.detections[1].
    if (auto p = text_problem(report.url, "virustotal.url")) return p;
    for (std::size_t i = 0; i < report.detections.size(); ++i) {
        const vt_detection& d = report.detections[i];
        const std::string at = "virustotal.detections[" + std::to_string(i) + "].";
        if (auto p = text_problem(d.engine, at + "engine")) return p;
        if (auto p = text_problem(d.category, at + "category")) return p;
        if (auto p = text_problem(d.result, at + "result")) return p;
    }
    return std::nullopt;
}

result<std::unique_ptr<virustotal_reports>> load_virustotal(const fs::path& file,
                                                            const repository_contents& repo) {
    // Held by unique_ptr, the document keeps its address when the result is returned, and the
    // pointers in by_path stay good.
    auto reports = std::make_unique<virustotal_reports>();
    // No file given means no reports: the map stays empty and publish_index finds nothing to
    // attach.
    if (file.empty()) return reports;
    auto text = read_file(file);
    if (!text) return fail(text.error());
    const auto refused = [&](const std::string& path, const std::string& problem) {
        const package_archive* archive = repo.find(path);
        const std::string package = archive ? " (package " + std::string(archive->info.name.str()) + ")" : "";
        return fail("VirusTotal report for " + path + package + " in " + file.string() + ": " + problem);
    };

    // The reader drops a value that stands where an object or a list belongs;
    // here that is refused, by its place in the file.
    std::string misplaced;
    maplume::parse_options strict;
    strict.misplaced_value_at = &misplaced;
    // The first parse works on a copy because the text may be needed again. When it fails, a
    // second parse without the strict option tells a broken file from one where a value is merely
    // misplaced, and fills the document from which the archive's path is read.
    if (!maplume::parse(std::string(text.value()), reports->document, strict)) {
        if (!maplume::parse(std::move(text.value()), reports->document) || misplaced.empty())
            return fail("not a valid report file: " + file.string());
        // "archives[N]." leads every place inside a report; the N-th archive
        // still has its path, since only a later value was refused.
        const std::size_t dot = misplaced.find("].");
        // For "archives[12].virustotal.detections" the text before the number is 9 characters
        // long, dot is 11, n becomes 12, and substr(dot + 2) leaves "virustotal.detections". A
        // place without "]." is reported whole.
        const std::size_t n = dot == std::string::npos ? 0 : std::stoul(misplaced.substr(9, dot - 9));
        if (dot == std::string::npos || n >= reports->document.archives.size())
            return fail("not a valid report file: " + file.string() + ": " + misplaced + " is not an object or a list");
        return refused(std::string(reports->document.archives[n].path.str()),
                       misplaced.substr(dot + 2) + " is not an object or a list");
    }
    for (const auto& entry : reports->document.archives) {
        std::string path(entry.path.str());
        // A path that matches no archive stops the run, so a misspelt one does not pass unnoticed.
        if (!repo.find(path)) return fail("report for an archive not in the repository: " + path);
        if (auto problem = report_problem(entry.virustotal)) return refused(path, *problem);
        // When a path is listed twice, the later report replaces the earlier one.
        reports->by_path[path] = &entry.virustotal;
    }
    return reports;
}

// Leaves virustotal unset; publish_index fills it in for archives that have a report.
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

    // Installers that follow the statements refuse anything a retired key signs.
    auto newest = newest_repository_statement(request.repo_dir);
    if (!newest) return fail(newest.error());
    // Without a trust statement, no key is refused at this point. Otherwise the raw 32 bytes are
    // compared, which raw_public_key takes from the private key file, so the PEM text itself does
    // not matter.
    if (*newest) {
        auto key = raw_public_key(request.private_key);
        if (!key) return fail(key.error());
        if (*key != (*newest)->index_key) {
            return fail("the key is not the index key of the newest trust statement, " +
                        (request.repo_dir / trust_statement_name((*newest)->version)).string() + ": " +
                        request.private_key.string());
        }
    }

    auto repo = load_repository(request.repo_dir);
    if (!repo) return fail(repo.error());
    std::vector<std::string> paths;
    for (const auto& [path, archive] : repo->archives) paths.push_back(path);
    if (auto s = check_case_clash(paths, {}, "archive paths differ only in case: "); !s)
        return fail(s.error());
    // Each element holds the address of a file list inside repo, so repo must stay as loaded while
    // lists is in use.
    std::vector<listed_paths> lists;
    for (const auto& [path, archive] : repo->archives) lists.push_back({path, &archive->files});
    if (auto s = check_windows_spellings(lists); !s) return fail(s.error());
    if (auto s = check_dependencies(repo.value()); !s) return fail(s.error());
    auto reports = load_virustotal(request.virustotal_file, repo.value());
    if (!reports) return fail(reports.error());

    value_pool pool;
    repository_index index;
    index.schema_version = pool.number(1);
    index.variant = pool.text(request.variant);
    if (!request.base_url.empty()) index.base_url = pool.text(request.base_url);
    // The repository and by_path share the archive path as their key, which is what joins an
    // archive with its report.
    for (const auto& [path, archive] : repo->archives) {
        index.archives.push_back(make_entry(*archive, pool));
        if (auto found = reports.value()->by_path.find(path); found != reports.value()->by_path.end())
            index.archives.back().virustotal = *found->second;
    }

    // Made inside the repository so that the final moves stay on one file system, as
    // move_into_place needs. It is removed with whatever is left in it on each return below.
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
    // The expiry is counted from made, not from the clock, so a fixed made time gives a fixed
    // expiry too.
    meta.expires = pool.text(utc_time_text(request.made + request.valid_for));
    if (auto s = write_file(json_dir / index_meta_name, maplume::to_json(meta) + "\n"); !s) return fail(s.error());

    const fs::path archive = scratch->path() / index_archive_name;
    if (auto s = add_to_7z(archive, json_dir, {std::string(index_json_name), std::string(index_meta_name)}); !s)
        return fail(s.error());
    // The packed file is read back so that the signature covers exactly the bytes that are moved
    // into place below.
    auto bytes = read_file(archive);
    if (!bytes) return fail(bytes.error());
    auto signature = sign_with_key_file(request.private_key, bytes.value());
    if (!signature) return fail(signature.error());
    // A signature the key's own public half rejects is never published.
    if (auto s = verify_with_key_file(request.private_key, bytes.value(), signature.value()); !s)
        return fail(s.error());
    const fs::path sig = scratch->path() / index_signature_name;
    if (auto s = write_file(sig, signature.value()); !s) return fail(s.error());

    // The checks all lie behind at this point: a refusal or failure before here leaves the
    // published index.7z and its signature as they were.
    if (auto s = move_into_place(archive, request.repo_dir / index_archive_name); !s)
        return fail(s.error());
    if (auto s = move_into_place(sig, request.repo_dir / index_signature_name); !s)
        return fail(s.error());
    return index.archives.size();
}

}  // namespace tessary::install::repo
