#pragma once
// Receives the reader's events and fills records through their setters. Every
// refusal is a plain false that ends the parse.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "maplume/hash.hpp"
#include "maplume/reflect.hpp"
#include "maplume/value.hpp"

namespace maplume::details {

struct binding_frame {
    const record_info* record;  // the object being filled, or none
    const setter_base* array;   // the vector being filled, or none
    void* keyed;                // keyed containers; no record here has one
    void* target;               // the record, or the record owning the vector
};

// Where each open container stands: an object's latest key, how many values
// an array has received. Kept only by a binder that names misplaced values.
struct place_trail {
    std::string_view keys[max_depth]{};
    std::size_t elements[max_depth]{};
};
struct no_trail {};

// NamePlaces: a scalar or null where a record or a list of records belongs is
// refused and its place written to `misplaced_at`, instead of being dropped.
// A separate instantiation, so that the ordinary parse keeps no trail.
template <bool NamePlaces>
class basic_binder {
public:
    basic_binder(const record_info& root, void* root_record, std::string* misplaced_at = nullptr) noexcept
        : root_(root), root_record_(root_record), misplaced_at_(misplaced_at) {}

    bool begin_object() {
        if (depth_ == 0) return push({&root_, nullptr, nullptr, root_record_});
        if (depth_ == max_depth) return false;
        binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) return push_element(top);
        const setter_base* field = take_pending();
        if (field == nullptr || !field->is_nested_record()) return false;
        // Not reset first: a repeated key merges into what is already there.
        return push({field->nested_record_info(), nullptr, nullptr, field->member(top.target)});
    }

    bool begin_array() {
        // At the root only an empty array can succeed: any element lacks a key.
        if (depth_ == 0) return push({&root_, nullptr, nullptr, root_record_});
        if (depth_ == max_depth) return false;
        binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) return push_element(top);
        const setter_base* field = take_pending();
        if (field == nullptr || field->kind() != field_kind::array) return false;
        field->clear(top.target);
        return push({nullptr, field, nullptr, top.target});
    }

    // Raised once the colon after a key has been read.
    bool key(std::string_view text) noexcept {
        pending_ = nullptr;
        const binding_frame& top = frames_[depth_ - 1];
        if (top.record == nullptr) return false;
        if constexpr (NamePlaces) trail_.keys[depth_ - 1] = text;
        if (text.empty()) return true;  // refused when its value arrives
        pending_ = top.record->find(fnv1a(text));
        return pending_ != nullptr;
    }

    bool scalar(std::string_view text, value_kind kind) {
        if (depth_ == 0) return false;
        const binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) {
            if (misplaced_element(top)) return false;
            return top.array->assign_scalar(top.target, text, kind);
        }
        const setter_base* field = take_pending();
        return field != nullptr && !misplaced_field(*field) && field->assign_scalar(top.target, text, kind);
    }

    bool null_value() {
        if (depth_ == 0) return false;
        const binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) {
            if (misplaced_element(top)) return false;
            return top.array->assign_null(top.target);
        }
        const setter_base* field = take_pending();
        return field != nullptr && !misplaced_field(*field) && field->assign_null(top.target);
    }

    void end_container() noexcept {
        if (depth_ > 0) frames_[--depth_] = {};
        pending_ = nullptr;
    }

private:
    bool push(const binding_frame& frame) noexcept {
        if (depth_ == max_depth) return false;
        if constexpr (NamePlaces) {
            trail_.keys[depth_] = {};
            trail_.elements[depth_] = 0;
        }
        frames_[depth_++] = frame;
        return true;
    }

    // A scalar element of the top array: counted, and refused when the array
    // holds records.
    bool misplaced_element(const binding_frame& top) {
        if constexpr (NamePlaces) {
            ++trail_.elements[depth_ - 1];
            if (top.array->element_record_info() != nullptr) return name_place();
        }
        return false;
    }

    bool misplaced_field(const setter_base& field) {
        if constexpr (NamePlaces) {
            if (field.is_nested_record() || field.element_record_info() != nullptr) return name_place();
        }
        return false;
    }

    // Writes the place of the value just read, e.g. "archives[2].virustotal";
    // true, as the value is refused.
    bool name_place() {
        std::string& at = *misplaced_at_;
        at.clear();
        for (int i = 0; i < depth_; ++i) {
            if (frames_[i].array != nullptr) {
                at += '[';
                at += std::to_string(trail_.elements[i] - 1);
                at += ']';
            } else if (frames_[i].record != nullptr) {
                if (!at.empty()) at += '.';
                at += trail_.keys[i];
            }
        }
        return true;
    }

    // An object (or array) standing where a vector element is expected.
    bool push_element(const binding_frame& top) {
        if constexpr (NamePlaces) ++trail_.elements[depth_ - 1];
        const record_info* element = top.array->element_record_info();
        if (element == nullptr) return false;
        return push({element, nullptr, nullptr, top.array->append_default(top.target)});
    }

    const setter_base* take_pending() noexcept {
        const setter_base* field = pending_;
        pending_ = nullptr;
        return field;
    }

    const record_info& root_;
    void* root_record_;
    binding_frame frames_[max_depth]{};
    int depth_ = 0;
    const setter_base* pending_ = nullptr;
    [[no_unique_address]] std::conditional_t<NamePlaces, place_trail, no_trail> trail_;
    std::string* misplaced_at_;
};

using binder = basic_binder<false>;

}  // namespace maplume::details
