#pragma once
// Building blocks for the static tables of a reflected record type. Used once
// per record, next to its definition:
//
//   constexpr maplume::field_info point_fields[] = {
//       MAPLUME_FIELD(point, x),
//       MAPLUME_FIELD(point, y),
//   };
//   MAPLUME_RECORD(point, point_fields)
//
// MAPLUME_RECORD defines record_info_of(const point*), so it must stand in the
// record's namespace.
#include <array>
#include <cstddef>
#include <cstdint>

#include "maplume/hash.hpp"
#include "maplume/reflect.hpp"
#include "maplume/setter.hpp"

namespace maplume::details {

// One setter object per field; the (record, member type) pair picks the class.
template <class Record, class Field, std::size_t Offset>
inline constexpr setter_t<Record, Field> setter_for{Offset};

template <std::size_t N>
struct record_tables {
    std::array<std::uint32_t, N> hashes{};
    std::array<const setter_base*, N> setters{};
};

template <std::size_t N>
constexpr record_tables<N> make_record_tables(const field_info (&fields)[N]) {
    record_tables<N> tables;
    for (std::size_t i = 0; i < N; ++i) {
        tables.hashes[i] = fields[i].hash;
        tables.setters[i] = fields[i].setter;
    }
    return tables;
}

// First field in declaration order whose hash equals the key's.
inline const setter_base* lookup_by_hash(const record_info* self, std::uint32_t key_hash) noexcept {
    for (std::size_t i = 0; i < self->field_count; ++i)
        if (self->field_hashes[i] == key_hash) return self->field_setters[i];
    return nullptr;
}

}  // namespace maplume::details

#define MAPLUME_FIELD(Record, member)                                                    \
    ::maplume::field_info {                                                              \
        ::maplume::fnv1a(#member), #member,                                              \
            &::maplume::details::setter_for<Record, decltype(Record::member),            \
                                            offsetof(Record, member)>                    \
    }

#define MAPLUME_RECORD(Record, fields)                                                        \
    namespace {                                                                               \
    constexpr auto Record##_tables = ::maplume::details::make_record_tables(fields);          \
    constexpr ::maplume::record_info Record##_info{                                           \
        &Record##_info, &::maplume::details::lookup_by_hash, std::size(fields),               \
        Record##_tables.hashes.data(), Record##_tables.setters.data(), fields};               \
    }                                                                                         \
    const ::maplume::record_info& record_info_of(const Record*) noexcept { return Record##_info; }
