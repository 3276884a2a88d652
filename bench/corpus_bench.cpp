// Corpus maker for bench/run (not a measurement itself).
//
//   bench_corpus text DIR FILES FILE_SIZE SEED
//       FILES text-like files of FILE_SIZE bytes under DIR/d0..d3, compressing
//       with LZMA2 about as well as source code and documentation do.
//   bench_corpus plan-index OUT ENTRIES NODES
//       index.json with ENTRIES entries; entry 0 needs NODES-1 others, joined
//       as a binary tree so that every meta_alldeps list is complete without
//       the file growing quadratically.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/text_source.hpp"

namespace fs = std::filesystem;
using tessary::bench::text_source;

namespace {


int make_text(const fs::path& dir, int files, std::size_t size, unsigned seed) {
    text_source text(seed);
    for (int f = 0; f < files; ++f) {
        const fs::path path = dir / ("d" + std::to_string(f % 4)) / ("file" + std::to_string(f) + ".txt");
        fs::create_directories(path.parent_path());
        const std::string bytes = text.make(size);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}

std::string archive_name(int i) { return "pkg" + std::to_string(i) + "-1.0-1.7z"; }

std::string digest_of(int i) {
    static const char hex[] = "0123456789abcdef";
    std::mt19937_64 r(static_cast<unsigned>(i) * 2654435761u + 1);
    std::string d;
    for (int k = 0; k < 64; ++k) d += hex[r() % 16];
    return d;
}

std::uint64_t size_of(int i) { return 100000 + static_cast<std::uint64_t>(i) * 37; }

// Node i (1 <= i < nodes) has children 2i and 2i+1; entry 0 depends on node 1.
void subtree(int i, int nodes, std::vector<int>& out) {
    if (i >= nodes) return;
    out.push_back(i);
    subtree(2 * i, nodes, out);
    subtree(2 * i + 1, nodes, out);
}

int make_plan_index(const fs::path& out_path, int entries, int nodes) {
    std::string out = R"({"schema_version":1,"variant":"shared","base_url":"","archives":[)";
    for (int i = 0; i < entries; ++i) {
        if (i != 0) out += ',';
        const std::string name = "pkg" + std::to_string(i);
        out += R"({"path":")" + archive_name(i) + R"(","name":")" + name + R"(","rule":")" + name +
               R"(","artifact":"lib","version":"1.0","revision":1,"description":"package )" + name + R"(",)";
        std::vector<int> direct, all;
        if (i == 0) {
            direct.push_back(1);
            subtree(1, nodes, all);
        } else if (i < nodes) {
            for (int c : {2 * i, 2 * i + 1})
                if (c < nodes) direct.push_back(c);
            subtree(2 * i, nodes, all);
            subtree(2 * i + 1, nodes, all);
        }
        out += R"("meta_deps":{"schema_version":1,"archives":[)";
        for (std::size_t k = 0; k < direct.size(); ++k) out += (k ? ",\"" : "\"") + archive_name(direct[k]) + '"';
        std::uint64_t total = 0;
        for (int a : all) total += size_of(a);
        out += R"(]},"meta_alldeps":{"schema_version":1,"total_size":)" + std::to_string(total) + R"(,"archives":[)";
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (k) out += ',';
            out += R"({"path":")" + archive_name(all[k]) + R"(","size":)" + std::to_string(size_of(all[k])) +
                   R"(,"sha256":")" + digest_of(all[k]) + R"("})";
        }
        out += R"(]},"size":)" + std::to_string(size_of(i)) + R"(,"sha256":")" + digest_of(i) +
               R"(","virustotal":{"url":"","detections":[]}})";
    }
    out += "]}";
    std::ofstream(out_path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "text" && argc == 6)
        return make_text(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                         static_cast<unsigned>(std::atoi(argv[5])));
    if (mode == "plan-index" && argc == 5) return make_plan_index(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: bench_corpus text DIR FILES FILE_SIZE SEED\n"
                 "       bench_corpus plan-index OUT ENTRIES NODES\n");
    return 2;
}
