/*
 * Sizes and writes a record as a compact JSON object by walking its field table and letting each
 * field's setter handle the value. Nested records come back here through their setters.
 */
#include "maplume/record_writer.hpp"

#include <cstring>

namespace maplume::details {

std::size_t record_json_size(const record_info& info, const void* record) noexcept {
    // Braces, and a comma between fields.
    std::size_t size = 2 + (info.field_count > 0 ? info.field_count - 1 : 0);
    // For fields a and b holding 5 and 7, this gives 3 + 5 + 5 = 13 bytes, the length of
    // {"a":5,"b":7}.
    for (std::size_t i = 0; i < info.field_count; ++i) {
        const field_info& field = info.fields[i];
        size += field.name.size() + 3;  // quotes and colon
        size += field.setter->json_size(record);
    }
    return size;
}

// Does no bounds checking, so out needs room for record_json_size bytes.
char* write_record_json(const record_info& info, const void* record, char* out) noexcept {
    *out++ = '{';
    for (std::size_t i = 0; i < info.field_count; ++i) {
        const field_info& field = info.fields[i];
        if (i != 0) *out++ = ',';
        // Field names are plain identifiers and need no escaping.
        *out++ = '"';
        std::memcpy(out, field.name.data(), field.name.size());
        out += field.name.size();
        *out++ = '"';
        *out++ = ':';
        out = field.setter->write_json(record, out);
    }
    *out++ = '}';
    return out;
}

}  // namespace maplume::details
