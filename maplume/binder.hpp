#pragma once
// Receives the reader's events and fills records through their setters. Every
// refusal is a plain false that ends the parse.
#include <string>
#include <string_view>

#include "maplume/hash.hpp"
#include "maplume/reflect.hpp"
#include "maplume/value.hpp"

namespace maplume::details {

struct binding_frame {
    const record_info* record;  // the object being filled, or none
    const setter_base* array;   // the vector being filled, or none
    void* keyed;                // keyed containers; no record here has one
    void* target;               // the record, or the record owning the vector
    std::string_view key;       // an object's latest key, for naming a place
    std::size_t elements;       // values an array has received so far
};

class binder {
public:
    // With `misplaced_at`, a scalar or null where records belong is refused and
    // its place written there.
    binder(const record_info& root, void* root_record, std::string* misplaced_at = nullptr) noexcept
        : root_(root), root_record_(root_record), misplaced_at_(misplaced_at) {}

    bool begin_object() {
        if (depth_ == 0) return push({&root_, nullptr, nullptr, root_record_, {}, 0});
        if (depth_ == max_depth) return false;
        binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) return push_element(top);
        const setter_base* field = take_pending();
        if (field == nullptr || !field->is_nested_record()) return false;
        // Not reset first: a repeated key merges into what is already there.
        return push({field->nested_record_info(), nullptr, nullptr, field->member(top.target), {}, 0});
    }

    bool begin_array() {
        // At the root only an empty array can succeed: any element lacks a key.
        if (depth_ == 0) return push({&root_, nullptr, nullptr, root_record_, {}, 0});
        if (depth_ == max_depth) return false;
        binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) return push_element(top);
        const setter_base* field = take_pending();
        if (field == nullptr || field->kind() != field_kind::array) return false;
        field->clear(top.target);
        return push({nullptr, field, nullptr, top.target, {}, 0});
    }

    // Raised once the colon after a key has been read.
    bool key(std::string_view text) noexcept {
        pending_ = nullptr;
        binding_frame& top = frames_[depth_ - 1];
        if (top.record == nullptr) return false;
        top.key = text;
        if (text.empty()) return true;  // refused when its value arrives
        pending_ = top.record->find(fnv1a(text));
        return pending_ != nullptr;
    }

    bool scalar(std::string_view text, value_kind kind) {
        if (depth_ == 0) return false;
        binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) {
            ++top.elements;
            if (misplaced_at_ && top.array->element_record_info()) return misplaced();
            return top.array->assign_scalar(top.target, text, kind);
        }
        const setter_base* field = take_pending();
        if (field == nullptr) return false;
        if (misplaced_at_ && holds_records(*field)) return misplaced();
        return field->assign_scalar(top.target, text, kind);
    }

    bool null_value() {
        if (depth_ == 0) return false;
        binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) {
            ++top.elements;
            if (misplaced_at_ && top.array->element_record_info()) return misplaced();
            return top.array->assign_null(top.target);
        }
        const setter_base* field = take_pending();
        if (field == nullptr) return false;
        if (misplaced_at_ && holds_records(*field)) return misplaced();
        return field->assign_null(top.target);
    }

    void end_container() noexcept {
        if (depth_ > 0) frames_[--depth_] = {};
        pending_ = nullptr;
    }

private:
    bool push(const binding_frame& frame) noexcept {
        if (depth_ == max_depth) return false;
        frames_[depth_++] = frame;
        return true;
    }

    static bool holds_records(const setter_base& field) {
        return field.is_nested_record() || field.element_record_info() != nullptr;
    }

    // Writes the place of the value just read, e.g. "archives[2].virustotal".
    bool misplaced() {
        std::string& at = *misplaced_at_;
        at.clear();
        for (int i = 0; i < depth_; ++i) {
            const binding_frame& f = frames_[i];
            if (f.array != nullptr) {
                at += '[';
                at += std::to_string(f.elements - 1);
                at += ']';
            } else if (f.record != nullptr) {
                if (!at.empty()) at += '.';
                at += f.key;
            }
        }
        return false;
    }

    // An object (or array) standing where a vector element is expected.
    bool push_element(binding_frame& top) {
        ++top.elements;
        const record_info* element = top.array->element_record_info();
        if (element == nullptr) return false;
        return push({element, nullptr, nullptr, top.array->append_default(top.target), {}, 0});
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
    std::string* misplaced_at_;
};

}  // namespace maplume::details
