#pragma once
// How a record type describes itself: one static record_info per type and one
// field_info per member, each member reached through a setter. The reader binds
// JSON through these tables and the writer walks them; no document tree exists.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "maplume/value.hpp"

namespace maplume {

inline constexpr int max_depth = 14;

enum class field_kind : std::uint8_t {
    none = 0,  // with the nested-record flag: a record with its own record_info
    array = 2,
    unsigned_integer = 4,
    string = 6,
    string_view = 7,
    raw_value = 8,
};

struct record_info;

// Access to one member type of one record type. Every operation gets the
// address of the record that owns the member; the setter itself holds no state
// about a particular record, so one static instance serves every parse.
class setter_base {
public:
    virtual field_kind kind() const noexcept = 0;
    virtual bool is_nested_record() const noexcept = 0;
    virtual const record_info* nested_record_info() const noexcept = 0;
    virtual const record_info* element_record_info() const noexcept = 0;

    virtual void* member(void* record) const noexcept = 0;
    // Vectors: a new default element at the end, or nullptr for other members.
    virtual void* append_default(void* record) const = 0;

    // A JSON scalar; false refuses it and ends the parse.
    virtual bool assign_scalar(void* record, std::string_view text, value_kind kind) const = 0;
    virtual bool assign_null(void* record) const = 0;
    virtual void clear(void* record) const = 0;

    // Exact byte count of the member's compact JSON, then the writing itself
    // (returns the position after the last byte written).
    virtual std::size_t json_size(const void* record) const noexcept = 0;
    virtual char* write_json(const void* record, char* out) const noexcept = 0;

protected:
    ~setter_base() = default;
};

struct field_info {
    std::uint32_t hash;        // fnv1a(name)
    std::string_view name;     // the member's own name, used as the JSON key
    const setter_base* setter;
};

struct record_info {
    const record_info* self;
    const setter_base* (*lookup)(const record_info* self, std::uint32_t key_hash) noexcept;
    std::size_t field_count;
    const std::uint32_t* field_hashes;       // declaration order
    const setter_base* const* field_setters;  // parallel to field_hashes
    const field_info* fields;  // declaration order, for the writer

    const setter_base* find(std::uint32_t key_hash) const noexcept { return lookup(self, key_hash); }
};

// A record type is reflected when an overload
//   const maplume::record_info& record_info_of(const Record*) noexcept;
// is declared in the record's namespace (found by argument-dependent lookup).
template <class T>
concept reflected_record = requires(const T* p) {
    { record_info_of(p) } -> std::same_as<const record_info&>;
};

}  // namespace maplume
