/*
 * Resolves a typed text by trying fixed forms in order: rule#artifact, then an exact path, then a
 * name with an optional version. Name matches are narrowed to a single version, then to the
 * highest revision, then to a lone "exe" artifact. Where the choice stays open, the message lists
 * the candidates. The lists built on the way hold pointers into the index, so nothing is copied
 * out of it.
 */
#include "index/find_package.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/terminal_safe.hpp"
#include "maplume/number.hpp"

namespace tessary::install {
namespace {

// A revision that is not an integer, or that to_uint64 gives no value for, counts as 0 and so
// ranks lowest, level with a written 0.
std::uint64_t revision_number(const repository_entry& entry) {
    if (entry.revision.kind != maplume::value_kind::integer) return 0;
    return maplume::to_uint64(entry.revision.text).value_or(0);
}

result<const repository_entry*> find_by_rule(const repository_index& index, std::string_view package,
                                             std::size_t hash) {
    // Splits at the first '#', so "a#b#c" means rule "a" and artifact "b#c".
    const std::string_view rule = package.substr(0, hash);
    const std::string_view artifact = package.substr(hash + 1);
    for (const auto& entry : index.archives) {
        if (entry.rule.text == rule && entry.artifact.text == artifact) return &entry;
    }
    return fail("no archive for " + std::string(package));
}

}  // namespace

result<const repository_entry*> find_package(const repository_index& index, std::string_view package) {
    if (package.empty()) return fail("empty package name");

    // A '#' always means rule#artifact, so such a text is never a path or a name.
    if (const auto hash = package.find('#'); hash != std::string_view::npos) {
        return find_by_rule(index, package, hash);
    }

    // Tried before the split at '@', so that a path containing '@' is still found whole.
    for (const auto& entry : index.archives) {
        if (entry.path.text == package) return &entry;
    }

    std::string_view name = package;
    std::string_view version;
    const auto at = package.find('@');
    const bool versioned = at != std::string_view::npos;
    if (versioned) {
        name = package.substr(0, at);
        version = package.substr(at + 1);
        // Both "name@" and "@1.0" are refused here rather than searched for with an empty part.
        if (name.empty() || version.empty()) {
            return fail("use name@version, got '" + std::string(package) + "'");
        }
    }

    std::vector<const repository_entry*> matches;
    for (const auto& entry : index.archives) {
        if (entry.name.text == name && (!versioned || entry.version.text == version)) {
            matches.push_back(&entry);
        }
    }
    if (matches.empty()) return fail("unknown package: " + std::string(package));

    // Versions are never ranked, so more than one is an error even if one looks newer. The set
    // drops duplicates and sorts by bytes, which lists 1.10 before 1.9.
    std::set<std::string_view> versions;
    for (const auto* entry : matches) versions.insert(entry->version.text);
    if (versions.size() > 1) {
        std::string message = "multiple versions of '" + std::string(package) + "'; specify one of: ";
        bool first = true;
        for (const auto v : versions) {
            if (!first) message += ", ";
            first = false;
            // Versions are the index's text: escaped as the lists escape it.
            message.append(terminal_safe(name)).append("@").append(terminal_safe(v));
        }
        return fail(std::move(message));
    }

    // Finds the highest revision first; the entries sharing it are gathered afterwards. Revisions
    // 1, 3 and 3 leave two candidates.
    const repository_entry* pick = matches.front();
    std::uint64_t pick_revision = revision_number(*pick);
    for (const auto* entry : matches) {
        const auto revision = revision_number(*entry);
        if (revision > pick_revision) {
            pick = entry;
            pick_revision = revision;
        }
    }

    std::vector<const repository_entry*> candidates;
    for (const auto* entry : matches) {
        if (entry->version.text == pick->version.text && revision_number(*entry) == pick_revision) {
            candidates.push_back(entry);
        }
    }
    if (candidates.size() == 1) return candidates.front();

    // A single "exe" wins over other artifacts of the same revision. With two, the count rules the
    // pointer out and the name stays ambiguous.
    const repository_entry* exe = nullptr;
    std::size_t exe_count = 0;
    for (const auto* entry : candidates) {
        if (entry->artifact.text == "exe") {
            exe = entry;
            ++exe_count;
        }
    }
    if (exe_count == 1) return exe;

    std::string message = "ambiguous name '" + std::string(package) + "': ";
    bool first = true;
    for (const auto* entry : candidates) {
        if (!first) message += ", ";
        first = false;
        message.append(terminal_safe(entry->path.text)).append(" (").append(terminal_safe(entry->artifact.text)).append(")");
    }
    return fail(std::move(message));
}

}  // namespace tessary::install
