#pragma once
// Benchmark payloads shared by the corpus and unpack benchmarks.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace tessary::bench {

// Text-like bytes: a skewed pick from a fixed vocabulary, with numbers, so
// LZMA2 compresses it about as well as source code and documentation.
class text_source {
public:
    explicit text_source(unsigned seed) : random_(seed) {
        std::mt19937 words_random(7);
        for (int i = 0; i < 4096; ++i) {
            std::string word;
            const int length = 2 + static_cast<int>(words_random() % 9);
            for (int k = 0; k < length; ++k) word += static_cast<char>('a' + words_random() % 26);
            vocabulary_.push_back(word);
        }
    }
    std::string make(std::size_t size) {
        std::string out;
        out.reserve(size + 32);
        while (out.size() < size) {
            const double u = std::uniform_real_distribution<double>(0, 1)(random_);
            out += vocabulary_[static_cast<std::size_t>(u * u * u * vocabulary_.size())];
            const unsigned r = random_() % 16;
            if (r == 0) out += std::to_string(random_() % 100000);
            out += r < 2 ? "\n" : r < 4 ? ", " : " ";
        }
        out.resize(size);
        return out;
    }

private:
    std::mt19937 random_;
    std::vector<std::string> vocabulary_;
};

}  // namespace tessary::bench
