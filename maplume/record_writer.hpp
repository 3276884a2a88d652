#pragma once
// Compact JSON of a whole record, driven by its record_info: the size pass and
// the write pass share the field order, so the sizes always agree.
#include <cstddef>

#include "maplume/reflect.hpp"

namespace maplume::details {

std::size_t record_json_size(const record_info& info, const void* record) noexcept;
char* write_record_json(const record_info& info, const void* record, char* out) noexcept;

}  // namespace maplume::details
