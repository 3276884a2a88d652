/*
 * Binds one member of a record to the type-erased setter interface, choosing the behaviour for its
 * type at compile time. On the way in, the assign and append calls turn an offset into a typed
 * reference and store through it. On the way out, json_size and write_json pass the same member to
 * a pair of free templates that recurse through vectors and hand records back to the record
 * writer, which calls the setters of their fields in turn. Those two templates must branch alike,
 * because the writing one trusts the size computed by the other.
 */
#pragma once
// setter_t<Record, Field>: the accessor for every member of type Field inside a
// Record. Instances differ only in the member's offset, so all fields of one
// (record, member type) pair share one virtual table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "maplume/json_text.hpp"
#include "maplume/number.hpp"
#include "maplume/record_writer.hpp"
#include "maplume/reflect.hpp"
#include "maplume/value.hpp"

namespace maplume {

namespace details {

template <class T>
struct vector_traits : std::false_type {};
// Matches only vectors with the default allocator; one with a custom allocator is not treated as a
// list.
template <class T>
struct vector_traits<std::vector<T>> : std::true_type {
    using element = T;
};

// The order of tests matters: a vector is an array whatever it holds, and only a type that matches
// nothing above has to be a reflected record.
template <class Field>
constexpr field_kind kind_of() noexcept {
    if constexpr (vector_traits<Field>::value) return field_kind::array;
    else if constexpr (std::is_same_v<Field, std::uint64_t>) return field_kind::unsigned_integer;
    else if constexpr (std::is_same_v<Field, std::string>) return field_kind::string;
    else if constexpr (std::is_same_v<Field, std::string_view>) return field_kind::string_view;
    else if constexpr (std::is_same_v<Field, value_t>) return field_kind::raw_value;
    else {
        static_assert(reflected_record<Field>, "member type has no JSON form");
        return field_kind::none;
    }
}

// Must return exactly the number of bytes write_value_json produces for the same value, so a
// change to either needs the same change in the other.
template <class T>
std::size_t value_json_size(const T& value) noexcept {
    if constexpr (std::is_same_v<T, value_t>) {
        switch (value.kind) {
        case value_kind::string: return quoted_size(value.text);
        case value_kind::integer:
        case value_kind::real:
        case value_kind::boolean: return value.text.size();
        // Absent values land here too, so a member that was never set still takes the four bytes
        // of null.
        default: return 4;  // null
        }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return quoted_size(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return u64_size(value);
    } else if constexpr (vector_traits<T>::value) {
        // Two brackets plus one comma fewer than there are elements; the empty check keeps size()
        // - 1 from wrapping around. For [1,22,3] that is 2 + 2, then 1 + 2 + 1 for the digits, 8
        // in all.
        std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
        for (const auto& element : value) size += value_json_size(element);
        return size;
    } else {
        return record_json_size(record_info_of(&value), &value);
    }
}

// Writes without any bounds check and returns the position after the last byte, which is where the
// caller goes on writing.
template <class T>
char* write_value_json(const T& value, char* out) noexcept {
    if constexpr (std::is_same_v<T, value_t>) {
        switch (value.kind) {
        case value_kind::string: return write_quoted(out, value.text);
        case value_kind::integer:
        case value_kind::real:
        case value_kind::boolean:
            // Number and literal tokens are written back exactly as they were read.
            for (char c : value.text) *out++ = c;
            return out;
        default:
            for (char c : std::string_view("null")) *out++ = c;
            return out;
        }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return write_quoted(out, value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return write_u64(out, value);
    } else if constexpr (vector_traits<T>::value) {
        *out++ = '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) *out++ = ',';
            first = false;
            out = write_value_json(element, out);
        }
        *out++ = ']';
        return out;
    } else {
        return write_record_json(record_info_of(&value), &value, out);
    }
}

}  // namespace details

template <class Record, class Field>
class setter_t final : public setter_base {
    using traits = details::vector_traits<Field>;
    // Vectors are excluded, so a list of records is not itself nested; its element type is
    // reported by element_record_info instead.
    template <class T>
    static constexpr bool is_record = !traits::value && reflected_record<T>;

public:
    // The offset is in bytes from the start of Record and must be that of a member whose type is
    // exactly Field, since nothing here can check it.
    constexpr explicit setter_t(std::size_t offset) noexcept : offset_(offset) {}

    field_kind kind() const noexcept override { return kind_; }
    bool is_nested_record() const noexcept override { return nested_ != 0; }

    const record_info* nested_record_info() const noexcept override {
        // The null pointer only carries the type, so that argument-dependent lookup finds the
        // right record_info_of overload.
        if constexpr (is_record<Field>) return &record_info_of(static_cast<const Field*>(nullptr));
        else return nullptr;
    }
    const record_info* element_record_info() const noexcept override {
        if constexpr (traits::value) {
            using element = typename traits::element;
            if constexpr (reflected_record<element>)
                return &record_info_of(static_cast<const element*>(nullptr));
        }
        return nullptr;
    }

    void* member(void* record) const noexcept override { return &ref(record); }

    void* append_default(void* record) const override {
        // The returned address lasts only until the vector grows again, as a later append may move
        // the elements.
        if constexpr (traits::value) return &ref(record).emplace_back();
        else return nullptr;
    }

    // Value and string_view members keep a view of text, so its buffer must outlive the record,
    // while std::string members copy the bytes. For lists, raw values and strings are appended, a
    // scalar in a list of records is dropped, and any other element type, such as std::uint64_t,
    // returns false and ends the parse.
    bool assign_scalar(void* record, std::string_view text, value_kind kind) const override {
        Field& field = ref(record);
        if constexpr (std::is_same_v<Field, value_t>) {
            field = value_t{text, kind};
        } else if constexpr (std::is_same_v<Field, std::string>) {
            field.assign(text);
        } else if constexpr (std::is_same_v<Field, std::string_view>) {
            field = text;
        } else if constexpr (std::is_same_v<Field, std::uint64_t>) {
            field = u64_or_zero(value_t{text, kind});
        } else if constexpr (traits::value) {
            using element = typename traits::element;
            // A list of raw values keeps every scalar as text, whatever its token.
            if constexpr (std::is_same_v<element, value_t>) field.push_back(value_t{text, value_kind::string});
            else if constexpr (std::is_same_v<element, std::string>) field.emplace_back(text);
            else if constexpr (!reflected_record<element>) return false;
        }
        // A scalar where a record is expected is dropped without complaint.
        return true;
    }

    // Never refuses. A raw value becomes null rather than absent, so present() is true afterwards,
    // and a vector keeps the elements it already has.
    bool assign_null(void* record) const override {
        Field& field = ref(record);
        if constexpr (std::is_same_v<Field, value_t>) field = value_t{{}, value_kind::null};
        else if constexpr (std::is_same_v<Field, std::string>) field.clear();
        else if constexpr (std::is_same_v<Field, std::string_view>) field = {};
        else if constexpr (std::is_same_v<Field, std::uint64_t>) field = 0;
        // Nulls inside lists and in place of records are ignored.
        return true;
    }

    // Empties vectors only; for other member types this does nothing and the old value stays.
    void clear(void* record) const override {
        if constexpr (traits::value) ref(record).clear();
    }

    std::size_t json_size(const void* record) const noexcept override {
        return details::value_json_size(cref(record));
    }
    char* write_json(const void* record, char* out) const noexcept override {
        return details::write_value_json(cref(record), out);
    }

private:
    // Each access is computed from the record address passed in, which must point to the start of
    // a live Record.
    Field& ref(void* record) const noexcept {
        return *reinterpret_cast<Field*>(static_cast<char*>(record) + offset_);
    }
    const Field& cref(const void* record) const noexcept {
        return *reinterpret_cast<const Field*>(static_cast<const char*>(record) + offset_);
    }

    // Initialising this instantiates kind_of, so a member type without a JSON form stops the build
    // here. A nested record gets kind none and is told apart by the flag below.
    field_kind kind_ = details::kind_of<Field>();
    std::uint8_t nested_ = is_record<Field> ? 1 : 0;
    std::size_t offset_;
};

}  // namespace maplume
