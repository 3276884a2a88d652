#pragma once
// maplume::to_json: the compact JSON text of a record, every field in
// declaration order, made with one allocation after an exact size pass.
#include <string>

#include "maplume/record_writer.hpp"
#include "maplume/reflect.hpp"

namespace maplume {

template <reflected_record Record>
std::string to_json(const Record& record) {
    const record_info& info = record_info_of(&record);
    std::string out;
    out.resize(details::record_json_size(info, &record));
    char* const end = details::write_record_json(info, &record, out.data());
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

}  // namespace maplume
