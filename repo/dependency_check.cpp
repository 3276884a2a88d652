/*
 * Checks a loaded repository in two passes: first that the direct dependencies form no cycle, then
 * that each archive's own lists agree with what is published. The cycle pass turns the archives
 * into a path graph and walks it depth first, with marks shared between walks. The second pass
 * looks every listed path up in the repository and compares digests and sizes. Both stop at the
 * first problem and return its message.
 */
#include "repo/dependency_check.hpp"

#include <set>
#include <string>
#include <vector>

#include "maplume/number.hpp"

namespace tessary::install::repo {
namespace {

std::set<std::string, std::less<>> alldep_paths(const package_archive& archive) {
    std::set<std::string, std::less<>> paths;
    for (const auto& a : archive.alldeps.archives) paths.emplace(a.path.str());
    return paths;
}

// The order of the loops matters: the first proves that every direct dependency exists, which is
// why the last one can use the result of find without a null check.
status check_one(const repository_contents& repo, const package_archive& archive) {
    for (const auto& dep : archive.deps.archives) {
        if (!repo.find(dep.str()))
            return fail(archive.path + " depends on " + std::string(dep.str()) +
                        ", which is not in the repository");
    }
    for (const auto& a : archive.alldeps.archives) {
        std::string path(a.path.str());
        const package_archive* target = repo.find(path);
        if (!target)
            return fail(archive.path + " lists " + path +
                        " in meta-alldeps.json, which is not in the repository");
        if (a.sha256.str() != target->sha256)
            return fail(archive.path + " records a sha256 for " + path +
                        " that differs from the published archive");
        // A size of zero is taken as not recorded and is not compared; the digest above has
        // already been checked.
        std::uint64_t size = maplume::u64_or_zero(a.size);
        if (size != 0 && size != target->size)
            return fail(archive.path + " records size " + std::to_string(size) + " for " + path +
                        " but the published archive has " + std::to_string(target->size) +
                        " bytes");
    }
    // The installer plans from this list alone, so it must hold every direct
    // dependency together with everything that dependency needs.
    auto listed = alldep_paths(archive);
    // If a needs b, and b's complete list holds c, then a's list must hold both b and c. The
    // archive's own path is exempt, since a self-dependency is ignored.
    for (const auto& dep : archive.deps.archives) {
        const package_archive* direct = repo.find(dep.str());
        std::vector<std::string> needed{std::string(dep.str())};
        for (const auto& a : direct->alldeps.archives) needed.emplace_back(a.path.str());
        for (const auto& path : needed) {
            if (path != archive.path && !listed.count(path))
                return fail(archive.path + ": meta-alldeps.json lacks " + path);
        }
    }
    return {};
}

// unseen must stay the first value: marks[...] creates a missing entry as zero, which has to mean
// unseen. done means that everything reachable from the path was walked without meeting a cycle.
enum class mark { unseen, on_path, done };

// Depth-first walk; `trail` is the chain from the walk's start to `path`.
status walk(const dependency_graph& graph, const std::string& path,
            std::map<std::string, mark, std::less<>>& marks, std::vector<std::string>& trail) {
    marks[path] = mark::on_path;
    trail.push_back(path);
    // A path that is no key of the graph counts as having no dependencies; check_one reports it
    // later as not in the repository.
    if (auto node = graph.find(path); node != graph.end()) {
        for (const auto& next : node->second) {
            if (next == path) continue;  // the installer ignores self-dependencies
            auto state = marks[next];
            if (state == mark::on_path) {
                // The trail may start outside the cycle, so steps before `next` are left out:
                // trail x, a, b with next a gives "a -> b -> a".
                std::string chain;
                bool in_cycle = false;
                for (const auto& step : trail) {
                    if (step == next) in_cycle = true;
                    if (in_cycle) chain += step + " -> ";
                }
                return fail("dependency cycle: " + chain + next);
            }
            if (state == mark::unseen) {
                if (auto s = walk(graph, next, marks, trail); !s) return s;
            }
        }
    }
    // Reached only on success. After a failure the marks and the trail stay as they were, and the
    // callers stop at once.
    trail.pop_back();
    marks[path] = mark::done;
    return {};
}

}  // namespace

status check_dependencies(const repository_contents& repo) {
    // Cycles first: archives in a cycle can never record each other's digests,
    // and the cycle is the fault worth naming.
    dependency_graph graph;
    for (const auto& [path, archive] : repo.archives) {
        auto& edges = graph[path];
        for (const auto& dep : archive->deps.archives) edges.emplace_back(dep.str());
    }
    if (auto s = check_no_cycle(graph); !s) return s;
    for (const auto& [path, archive] : repo.archives) {
        if (auto s = check_one(repo, *archive); !s) return s;
    }
    return {};
}

status check_no_cycle(const dependency_graph& graph) {
    // Shared by all walks, so a path finished from one start is not walked again from another.
    std::map<std::string, mark, std::less<>> marks;
    for (const auto& [path, edges] : graph) {
        if (marks[path] != mark::unseen) continue;
        std::vector<std::string> trail;
        if (auto s = walk(graph, path, marks, trail); !s) return s;
    }
    return {};
}

}  // namespace tessary::install::repo
