/*
 * Checks a published repository the way an installer would see it, and beyond that for
 * consistency. verify_repository first establishes the signing key, the index signature and a
 * parsed index; a failure there ends the run, since nothing later could be relied on. After that,
 * problems are collected instead of stopping, so one report can show them all. The later stages
 * compare the index with the archives on disk, with the metadata inside them and with itself.
 */
#include "repo/repository_verifier.hpp"

#include <map>
#include <set>
#include <system_error>

#include "sevenz/archive_reader.hpp"
#include "common/sha256.hpp"
#include "index/digest_agreement.hpp"
#include "index/trust_statement.hpp"
#include "maplume/number.hpp"
#include "maplume/parse.hpp"
#include "maplume/write.hpp"
#include "repo/dependency_check.hpp"
#include "repo/ed25519_keys.hpp"
#include "repo/file_io.hpp"
#include "repo/package_archive.hpp"
#include "repo/trust_publisher.hpp"
#include "tree/layout.hpp"

namespace tessary::install::repo {
namespace fs = std::filesystem;
namespace {

std::string text(const maplume::value_t& v) { return std::string(v.str()); }

// The installer's digest agreement, for every archive, plus what only a
// publisher can demand: everything meta_alldeps names is listed, and the
// sizes agree too.
void check_digest_agreement(const repository_index& index, std::vector<std::string>& problems) {
    const digest_table table = build_digest_table(index.archives);
    std::map<std::string_view, const digest_row*> rows;  // problems are listed in path order
    // The keys are views into the table and the values point at its rows, so the table must stay
    // alive and unchanged during the loop.
    for (const auto& [path, row] : table) rows.emplace(path, &row);
    for (const auto& [path_view, row] : rows) {
        const std::string path(path_view);
        const status agreed = digests_agree(path, *row);
        if (row->conflict) {
            // Takes the message from digests_agree, which therefore has to fail for every row
            // marked as in conflict.
            problems.push_back(agreed.error());
            continue;
        }
        // Without an index entry there is no index size to compare, so the row ends here with one
        // message.
        if (!row->in_index) {
            problems.push_back(path + " is needed by meta-alldeps but not in the index");
            continue;
        }
        if (!agreed) problems.push_back(agreed.error());
        // A meta-alldeps size of 0 is not compared. With an index size of 500, a recorded 499 is a
        // problem and a recorded 0 is not.
        if (row->in_alldeps && row->alldeps_size != 0 && row->alldeps_size != row->index_size)
            problems.push_back("index size and meta-alldeps size disagree for " + path);
    }
}

// The archive's own dependency files must say what the index says: the
// installer falls back to them once the index no longer lists the archive.
void check_embedded_meta(const fs::path& file, const repository_entry& e,
                         std::vector<std::string>& problems) {
    const std::string path = text(e.path);
    dep_list deps;
    alldep_list alldeps;
    auto deps_text = read_entry_from_file(file, "meta-deps.json");
    auto alldeps_text = read_entry_from_file(file, "meta-alldeps.json");
    // The order matters: both reads are tested before either value is moved into the parser.
    if (!deps_text || !alldeps_text || !maplume::parse(std::move(deps_text.value()), deps) ||
        !maplume::parse(std::move(alldeps_text.value()), alldeps)) {
        problems.push_back(path + ": cannot read its meta-deps.json or meta-alldeps.json");
        return;
    }
    // Both sides are parsed and written out again by the same function, so differences in spacing
    // inside the archive's file do not count.
    if (maplume::to_json(deps) != maplume::to_json(e.meta_deps))
        problems.push_back(path + ": meta-deps.json differs from the index");
    if (maplume::to_json(alldeps) != maplume::to_json(e.meta_alldeps))
        problems.push_back(path + ": meta-alldeps.json differs from the index");
}

void check_archive_file(const fs::path& repo_dir, const repository_entry& e,
                        std::vector<std::string>& problems) {
    const std::string path = text(e.path);
    // The path comes from the index and is joined to repo_dir below, so it is checked before it
    // touches the file system.
    if (auto safe = check_archive_path(path); !safe) {
        problems.push_back(safe.error());
        return;
    }
    const fs::path file = repo_dir / path;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        problems.push_back("archive not found: " + path);
        return;
    }
    std::uint64_t size = fs::file_size(file, ec);
    // The kind is tested as well, so a size that is not an integer in the index is reported
    // whatever number it might convert to. A wrong size does not stop the digest check.
    if (e.size.kind != maplume::value_kind::integer || maplume::u64_or_zero(e.size) != size)
        problems.push_back(path + ": size " + std::to_string(size) + " differs from the index (" +
                           text(e.size) + ")");
    auto digest = sha256_file(file);
    if (!digest) {
        problems.push_back(digest.error());
    } else if (digest.value() != e.sha256.str()) {
        problems.push_back(path + ": sha256 differs from the index");
    } else {
        // Reached only when the digest matches. For a different archive, metadata differences
        // would merely repeat the same problem.
        check_embedded_meta(file, e, problems);
    }
}

}  // namespace

verify_report verify_repository(const fs::path& repo_dir, const fs::path& public_key, const std::string& variant,
                                std::chrono::system_clock::time_point now) {
    verify_report report;
    auto& problems = report.problems;
    // The index archive is held in memory, and the signature check and the extraction below both
    // use these bytes, so a file replaced in between cannot be verified as one version and read as
    // another.
    auto archive = read_file(repo_dir / index_archive_name);
    auto signature = read_file(repo_dir / index_signature_name);
    if (!archive || !signature) {
        problems.push_back(!archive ? archive.error() : signature.error());
        return report;
    }
    // The index key is the newest statement's, as an installer built with
    // `public_key` finds it.
    auto trusted = read_repository_chain(repo_dir, public_key);
    if (!trusted) {
        problems.push_back(trusted.error());
        return report;
    }
    // A statement that is not current is reported without returning, because its key can still be
    // used to check the rest. The caller supplies the time.
    if (auto current = check_statement_current(*trusted, now,
                                               (repo_dir / trust_statement_name(trusted->version)).string());
        !current)
        problems.push_back(current.error());
    // An Ed25519 signature is 64 bytes. The size is tested first, so the verification call is
    // never given another length. The signature covers the compressed archive, so it is checked
    // before anything is unpacked.
    if (signature->size() != 64 || !ed25519_signature_valid(trusted->index_key, *signature, *archive)) {
        problems.push_back(signature->size() != 64 ? "index signature has wrong size" : "index signature rejected");
        return report;
    }
    auto json = read_entry_from_memory(archive->data(), archive->size(), index_json_name, index_archive_name);
    if (!json) {
        problems.push_back(json.error());
        return report;
    }
    repository_index index;
    if (!maplume::parse(std::move(json.value()), index)) {
        problems.push_back("index.7z does not contain valid index.json");
        return report;
    }
    const std::string found_variant = text(index.variant);
    if (found_variant != shared_variant && found_variant != static_variant)
        problems.push_back("index variant must be shared or static, got '" + found_variant + "'");
    else if (!variant.empty() && found_variant != variant)
        problems.push_back("index variant is '" + found_variant + "', expected '" + variant + "'");
    // An empty base_url is accepted; back() is reached only when there is a character to look at.
    if (!index.base_url.str().empty() && index.base_url.str().back() != '/')
        problems.push_back("index base_url must end with /");

    std::set<std::string, std::less<>> seen;
    for (const auto& e : index.archives) {
        // A repeated path is reported once per repetition and its file is not examined again.
        if (!seen.insert(text(e.path)).second) {
            problems.push_back("index lists " + text(e.path) + " twice");
            continue;
        }
        check_archive_file(repo_dir, e, problems);
    }
    // A second pass, because an entry may depend on an archive listed after it, and seen must be
    // complete before a missing one can be told from a later one.
    for (const auto& e : index.archives) {
        for (const auto& dep : e.meta_deps.archives) {
            if (!seen.count(dep.str()))
                problems.push_back(text(e.path) + " depends on " + text(dep) +
                                   ", which the index does not list");
        }
    }
    // The index covers every archive in the directory; one it lacks means the
    // index is stale.
    if (auto on_disk = list_repository_archives(repo_dir); on_disk) {
        for (const auto& path : on_disk.value())
            if (!seen.count(path)) problems.push_back(path + " is not in the index (run index again)");
    } else {
        problems.push_back(on_disk.error());
    }
    check_digest_agreement(index, problems);
    dependency_graph graph;
    for (const auto& e : index.archives) {
        // The lookup creates the node, so an archive without dependencies is still in the graph.
        // Edges are the direct dependencies from the index, which is enough to find a cycle of any
        // length.
        auto& edges = graph[text(e.path)];
        for (const auto& dep : e.meta_deps.archives) edges.push_back(text(dep));
    }
    if (auto s = check_no_cycle(graph); !s) problems.push_back(s.error());
    // Counts index entries, repeated ones included. The early returns above leave this field as it
    // was initialised.
    report.archives = index.archives.size();
    return report;
}

}  // namespace tessary::install::repo
