// Opens arbitrary bytes as an in-memory archive and reads an entry from it,
// the path signed index bytes take.
#include <cstddef>
#include <cstdint>

#include "sevenz/archive_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto entry = tessary::install::read_entry_from_memory(data, size, "index.json");
    if (entry.ok() && !entry->empty()) {
        // Touch the bytes so a bad range shows up under the sanitizers.
        volatile char sink = (*entry)[entry->size() - 1];
        (void)sink;
    }
    return 0;
}
