/*
 * Keeps an in-memory copy of the installed records and writes it out as archives leave and join
 * the tree. Removal only clears a slot's present flag, so a later unpack of the same path returns
 * to its old position. The changed flag tells the interruption writer whether the disk is behind.
 */
#include "app/tree_records.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/interrupted_run.hpp"

namespace tessary::install {

// The registered writer captures this, so the object must stay at one address until the destructor
// unregisters it.
tree_records::tree_records(std::filesystem::path tree, installed_list records) : tree_(std::move(tree)) {
    slots_.reserve(records.size());
    for (installed_record& record : records) slots_.push_back({std::move(record), true});
    (void)set_interruption_writer([this] { write_on_interruption(); });
}

tree_records::~tree_records() { (void)set_interruption_writer(nullptr); }

installed_list tree_records::list() const {
    installed_list out;
    for (const slot& s : slots_) {
        if (s.present) out.push_back(s.record);
    }
    return out;
}

status tree_records::removing(std::string_view archive) {
    const interruption_hold hold;
    bool found = false;
    // No early exit, so duplicate records of one path are all cleared.
    for (slot& s : slots_) {
        if (s.record.path == archive && s.present) {
            s.present = false;
            found = true;
        }
    }
    // An archive without a present record succeeds without touching the disk.
    if (!found) return {};
    changed_ = true;
    std::string error;
    if (!write_held(error)) return fail(std::move(error));
    return {};
}

void tree_records::unpacked(std::string_view archive, std::string_view sha256) {
    const interruption_hold hold;
    const auto found =
        std::find_if(slots_.begin(), slots_.end(), [&](const slot& s) { return s.record.path == archive; });
    if (found == slots_.end()) {
        slots_.push_back({{std::string(archive), std::string(sha256)}, true});
    } else {
        found->record.sha256 = sha256;
        found->present = true;
    }
    // Only marked here; the disk catches up at the next write or interruption.
    changed_ = true;
}

bool tree_records::write(std::string& error) {
    const interruption_hold hold;
    return write_held(error);
}

bool tree_records::write_held(std::string& error) {
    if (!write_installed(tree_, list(), error)) return false;
    // Skipped when writing fails, so an interruption still tries again.
    changed_ = false;
    return true;
}

void tree_records::write_on_interruption() {
    if (!changed_) return;
    std::string error;
    if (!write_held(error)) std::fprintf(stderr, "%s\n", error.c_str());
}

}  // namespace tessary::install
