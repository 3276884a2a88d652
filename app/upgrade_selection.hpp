#pragma once
// What upgrading one package changes, chosen from data alone: the index, the
// records, the dependency lookup and what the package cache says about
// archives the index does not describe. Nothing is printed or changed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/removal_selection.hpp"
#include "index/package_documents.hpp"
#include "index/schema.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

// The questions the selection asks the package cache.
class cached_archives {
public:
    struct identity {
        std::string name;
        std::string artifact;
    };
    // Name and artifact from the cached copy's meta-info.json; none when it
    // cannot be read.
    virtual std::optional<identity> identity_of(std::string_view archive) = 0;
    // SHA-256 of the cached copy; empty when there is none.
    virtual std::string digest_of(std::string_view archive) = 0;

protected:
    ~cached_archives() = default;
};

struct upgrade_selection {
    path_set releases;                  // installed releases of the package; empty: not installed
    std::vector<std::string> remove;    // dependents first
    std::vector<std::string> replace;   // in byte order
    std::vector<std::string> install;   // in byte order
    std::vector<std::string> needed;    // what the new release needs, itself included, dependencies first

    bool empty() const noexcept { return remove.empty() && replace.empty() && install.empty(); }
};

// Old releases of the target's package and the dependencies only they needed
// are removed; what the new release needs is installed when not recorded and
// replaced when its index digest is empty or differs from the digest it was
// installed from (the record's, else the cached copy's). Stops after finding
// no installed release. Throws dep_cycle_error when the archives to remove,
// or those needed, have no dependency order.
upgrade_selection select_upgrade(const repository_index& index, const repository_entry& target,
                                 const installed_list& records, meta_lookup& lookup, cached_archives& cache);

// The package cache of a tree as the selection asks it.
class package_cache final : public cached_archives {
public:
    explicit package_cache(std::filesystem::path packages) : packages_(std::move(packages)) {}
    std::optional<identity> identity_of(std::string_view archive) override;
    std::string digest_of(std::string_view archive) override;

private:
    std::filesystem::path packages_;
};

}  // namespace tessary::install
