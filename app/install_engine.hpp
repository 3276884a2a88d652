#pragma once
// The per-run application object: the root, the selected variant tree, the
// parsed options and the tree lock. Every command handler and the shared
// operations below are its members, all defined in app/: each handler in its
// own *_command.cpp, the rest in install_engine.cpp and load_index.cpp.
#include <filesystem>
#include <string>
#include <vector>

#include "app/global_options.hpp"
#include "common/result.hpp"
#include "index/schema.hpp"
#include "tree/tree_lock.hpp"

namespace tessary::install {

struct installed_record;  // tree/installed_records.hpp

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

    // Command handlers: each returns the exit status.
    int install(const std::string& package);
    int uninstall(const std::string& package);
    int upgrade(const std::string& package);
    int plan(const std::string& package);
    int update();
    int list();

    // The verified index of the tree, fetched when there is no local copy.
    result<repository_index> load_index();
    // Unpacks cached archives into the tree in order.
    bool unpack_with_progress(const std::vector<std::string>& archives, std::string& error);
    // Removes the files of installed archives.
    bool uninstall_with_progress(const std::vector<std::string>& archives,
                                 std::vector<installed_record>* records, bool drop_records,
                                 std::string& error);
    // --repo, the environment, then the default.
    std::string repository_url() const;
};

}  // namespace tessary::install
