/*
 * Keeps a slot for each record, with flags that separate what the run has reached (present) from
 * what installed.list holds (written). Removals go to the disk at once, while arrivals wait in the
 * slots for a full write. The methods that change slots take an interruption_hold first, because
 * the writer registered by the constructor reads the same slots. That writer and write() share
 * write_held, which flushes payload before records.
 */
#include "app/tree_records.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/file_system.hpp"
#include "common/interrupted_run.hpp"
#include "tree/layout.hpp"

namespace tessary::install {

tree_records::tree_records(std::filesystem::path tree, installed_list records) : tree_(std::move(tree)) {
    slots_.reserve(records.size());
    for (installed_record& record : records) slots_.push_back({std::move(record), true});
    (void)set_interruption_writer([this] { write_on_interruption(); });
}

// The registered writer captured this, so it has to be cleared before the slots are destroyed.
tree_records::~tree_records() { (void)set_interruption_writer(nullptr); }

installed_list tree_records::list() const {
    installed_list out;
    for (const slot& s : slots_) {
        if (s.present) out.push_back(s.record);
    }
    return out;
}

status tree_records::removing(std::string_view archive) { return removing(std::vector<std::string>{std::string(archive)}); }

status tree_records::removing(const std::vector<std::string>& archives) {
    const interruption_hold hold;
    std::vector<slot*> taken;
    for (slot& s : slots_) {
        if (s.present && std::find(archives.begin(), archives.end(), s.record.path) != archives.end()) {
            s.present = false;
            s.left = true;
            taken.push_back(&s);
        }
    }
    // Archives not recorded now cost no write and count as success.
    if (taken.empty()) return {};
    // Only what installed.list holds already, less these: progress the run
    // made meanwhile reaches it with the next full write, not now, so an
    // archive unpacked by this run is never on record while a later one may
    // still write over its files.
    installed_list kept;
    for (const slot& s : slots_) {
        if (s.present && s.written) kept.push_back(s.record);
    }
    std::string error;
    if (write_installed(tree_, kept, error)) {
        for (slot* s : taken) s->written = false;
        // With A and C written and B unpacked since, removing A writes only C; B is present but
        // not written, so changed_ stays true and an interruption still records it.
        changed_ = std::any_of(slots_.begin(), slots_.end(), [](const slot& s) { return s.present != s.written; });
        return {};
    }
    // The old file still stands, so the slots go back to it; written was not touched yet.
    for (slot* s : taken) {
        s->present = true;
        s->left = false;
    }
    return fail(std::move(error));
}

void tree_records::not_removed(std::string_view archive) {
    const interruption_hold hold;
    for (slot& s : slots_) {
        // Testing left spares an archive that was never taken out or has been unpacked again
        // since.
        if (s.record.path == archive && s.left) {
            s.present = true;
            s.left = false;
            changed_ = true;
        }
    }
}

void tree_records::unpacked(std::string_view archive, std::string_view sha256) {
    const interruption_hold hold;
    const auto found =
        std::find_if(slots_.begin(), slots_.end(), [&](const slot& s) { return s.record.path == archive; });
    if (found == slots_.end()) {
        slots_.push_back({{std::string(archive), std::string(sha256)}, true, false, false});
    } else {
        found->record.sha256 = sha256;
        found->present = true;
        found->left = false;
        // Even if the file holds an older digest, this keeps removing() from writing the new one
        // early.
        found->written = false;
    }
    changed_ = true;
    payload_unflushed_ = true;
}

void tree_records::follow_order(const installed_list& planned) {
    const interruption_hold hold;
    std::vector<slot> ordered;
    ordered.reserve(slots_.size() + planned.size());
    std::vector<bool> taken(slots_.size(), false);
    for (const installed_record& record : planned) {
        // Slots A, B, C with planned C, D, A become C, D, A, B, where D is an absent placeholder
        // that list() skips. Testing taken first avoids reading a slot already moved from.
        std::size_t at = 0;
        while (at < slots_.size() && (taken[at] || slots_[at].record.path != record.path)) ++at;
        if (at == slots_.size()) {
            ordered.push_back({record, false, false, false});
        } else {
            taken[at] = true;
            ordered.push_back(std::move(slots_[at]));
        }
    }
    for (std::size_t at = 0; at < slots_.size(); ++at) {
        if (!taken[at]) ordered.push_back(std::move(slots_[at]));
    }
    slots_ = std::move(ordered);
}

void tree_records::stays(std::string_view archive) {
    const interruption_hold hold;
    const auto found =
        std::find_if(slots_.begin(), slots_.end(), [&](const slot& s) { return s.record.path == archive; });
    if (found == slots_.end() || found->present) return;
    found->present = true;
    found->left = false;
    changed_ = true;
}

bool tree_records::write(std::string& error) {
    const interruption_hold hold;
    return write_held(error);
}

// Takes no hold itself; write() does so before calling. A failure leaves the flags as they were,
// so a later write tries again.
bool tree_records::write_held(std::string& error) {
    // A record may only name files that a power loss cannot empty.
    if (payload_unflushed_) {
        if (flush_payload(tree_)) {
            error = "cannot write " + path_text(installed_list_path(tree_));
            return false;
        }
        payload_unflushed_ = false;
    }
    if (!write_installed(tree_, list(), error)) return false;
    for (slot& s : slots_) s.written = s.present;
    changed_ = false;
    return true;
}

void tree_records::write_on_interruption() {
    if (!changed_) return;
    std::string error;
    if (!write_held(error)) std::fprintf(stderr, "%s\n", error.c_str());
}

}  // namespace tessary::install
