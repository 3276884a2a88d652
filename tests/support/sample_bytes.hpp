#pragma once
// Payloads for archive tests, the same for the same seed.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace tessary::install::testing {

// Bytes no coder can shrink: packed as large as unpacked.
inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// Lines of numbered words: shrinks well, and differs with the seed.
inline std::string numbered_lines(std::size_t size, unsigned seed) {
    std::string out;
    for (unsigned line = seed; out.size() < size; line += 7) out += "line " + std::to_string(line) + " of words\n";
    out.resize(size);
    return out;
}

// Calls and jumps every few bytes, so that the branch converters change bytes.
inline std::string call_heavy(std::size_t size) {
    std::string out;
    for (std::uint32_t i = 0; out.size() < size; ++i) {
        out += i % 3 == 0 ? '\xE8' : '\xE9';
        out.append(reinterpret_cast<const char*>(&i), 4);
        out += "\x55\x48\x89\xE5";
    }
    out.resize(size);
    return out;
}

}  // namespace tessary::install::testing
