#pragma once
// The per-run application object: the root, the selected variant tree, the
// parsed options and the tree lock. Every command handler and the shared
// operations below are its members, all defined in app/: each handler in its
// own *_command.cpp, the rest in install_engine.cpp and load_index.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/global_options.hpp"
#include "common/result.hpp"
#include "index/schema.hpp"
#include "tree/tree_lock.hpp"

namespace tessary::install {

// An index and one of its entries; `entry` points into `index.archives`.
struct indexed_package {
    repository_index index;
    const repository_entry* entry = nullptr;
};

struct shown_plan {
    repository_index index;
    plan_report report;
};

class install_engine {
public:
    // Copies root, derives tree = root / variant (throws std::runtime_error
    // "unknown variant '...'" for another variant), creates the tree and takes
    // its lock; a lock failure is thrown as std::runtime_error with the lock's
    // message (for example "another tessary-install is using " + tree).
    install_engine(std::filesystem::path root, std::string variant, global_options options);

    install_engine(const install_engine&) = delete;
    install_engine& operator=(const install_engine&) = delete;

    const std::filesystem::path root;
    const std::filesystem::path tree;
    const std::string variant;
    const global_options options;
    tree_lock lock;
    // A change an earlier run left that this one could not finish (its
    // message printed then): install, uninstall and upgrade refuse to begin
    // another over it, with exit status 1; the commands that only read go on.
    bool change_unfinished = false;

    // Command handlers: each returns the exit status.
    int install(const std::string& package);
    int uninstall(const std::string& package);
    int upgrade(const std::string& package);
    int plan(const std::string& package);
    int update();
    int list();

    // The verified index of the tree, fetched when there is no local copy.
    result<repository_index> load_index();
    // The index and the entry `package` names in it (a path, rule#artifact,
    // name or name@version), the first step of uninstall and upgrade; none,
    // with the index's or the lookup's message on standard error, when there
    // is no such entry.
    std::optional<indexed_package> find_in_index(const std::string& package);
    // The index and the plan for `package`, printed as --json asks (the
    // first steps of install and plan); the index's or the plan's message,
    // nothing printed, when there is none.
    result<shown_plan> plan_and_show(const std::string& package);
    // --repo, the environment, then the default.
    std::string repository_url() const;
};

}  // namespace tessary::install
