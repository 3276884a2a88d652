#pragma once
// Receives the reader's events and fills records through their setters. Every
// refusal is a plain false that ends the parse.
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
};

class binder {
public:
    binder(const record_info& root, void* root_record) noexcept : root_(root), root_record_(root_record) {}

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
        if (text.empty()) return true;  // refused when its value arrives
        pending_ = top.record->find(fnv1a(text));
        return pending_ != nullptr;
    }

    bool scalar(std::string_view text, value_kind kind) {
        if (depth_ == 0) return false;
        const binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) return top.array->assign_scalar(top.target, text, kind);
        const setter_base* field = take_pending();
        return field != nullptr && field->assign_scalar(top.target, text, kind);
    }

    bool null_value() {
        if (depth_ == 0) return false;
        const binding_frame& top = frames_[depth_ - 1];
        if (top.array != nullptr) return top.array->assign_null(top.target);
        const setter_base* field = take_pending();
        return field != nullptr && field->assign_null(top.target);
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

    // An object (or array) standing where a vector element is expected.
    bool push_element(const binding_frame& top) {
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
};

}  // namespace maplume::details
