// Reading a realistic index.json: maplume binding straight into the index
// records, against a DOM built in situ and an on-demand reader that touches
// every field. Prints MB/s (median of several runs) and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "index/schema.hpp"

#if TESSARY_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif
#if TESSARY_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using tessary::install::repository_index;

// Deterministic pseudo-random numbers, so every run measures the same text.
struct lcg {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        // Unsigned arithmetic wraps modulo 2^64. The low bits of such a generator repeat quickly,
        // so the shift drops 33 of them and leaves a value below 2^31.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    }
    // n must not be zero. make_index passes its entry count only from inside the loop over
    // entries, so an empty index never gets here.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// For i = 10 this gives pkg10/pkg10-4.10-2-x86_64-shared.7z. make_index repeats the same
// remainders for the version and revision fields, so change both together.
std::string archive_path(std::size_t i) {
    return "pkg" + std::to_string(i) + "/pkg" + std::to_string(i) + "-" + std::to_string(i % 7 + 1) + "." +
           std::to_string(i % 13) + "-" + std::to_string(i % 3 + 1) + "-x86_64-shared.7z";
}

// Random hex digits, not a hash of anything. Each call takes 64 draws, so adding or removing one
// changes all the random values after it.
std::string digest(lcg& rng) {
    static const char hex[] = "0123456789abcdef";
    std::string d;
    for (int i = 0; i < 64; ++i) d += hex[rng.below(16)];
    return d;
}

// Builds the JSON by hand, without whitespace. Zero entries still give a valid document with an
// empty archives array.
std::string make_index(std::size_t entries) {
    lcg rng;
    std::string out = R"({"schema_version":1,"variant":"shared","base_url":"https://packages.example/shared/","archives":[)";
    for (std::size_t i = 0; i < entries; ++i) {
        if (i != 0) out += ',';
        const std::string name = "pkg" + std::to_string(i);
        out += R"({"path":")" + archive_path(i) + R"(","name":")" + name + R"(","rule":")" + name +
               R"(","artifact":")" + (i % 4 == 0 ? "exe" : "lib") + R"(","version":")" +
               std::to_string(i % 7 + 1) + "." + std::to_string(i % 13) + R"(","revision":)" +
               std::to_string(i % 3 + 1) + R"(,"description":"Package number )" + std::to_string(i) +
               R"(: a library for doing useful things \"well\", built for x86_64 \u2014 shared",)";
        out += R"("meta_deps":{"schema_version":1,"archives":[)";
        // Dependencies are drawn independently: they may repeat, name the entry itself or be
        // absent from meta_alldeps. The readers only parse them.
        for (int d = 0; d < 5; ++d) {
            if (d != 0) out += ',';
            out += '"' + archive_path(rng.below(entries)) + '"';
        }
        out += R"(]},"meta_alldeps":{"schema_version":1,"total_size":)" + std::to_string(rng.below(1u << 30)) +
               R"(,"archives":[)";
        for (int d = 0; d < 20; ++d) {
            if (d != 0) out += ',';
            out += R"({"path":")" + archive_path(rng.below(entries)) + R"(","size":)" +
                   std::to_string(rng.below(1u << 26)) + R"(,"sha256":")" + digest(rng) + R"("})";
        }
        out += R"(]},"size":)" + std::to_string(rng.below(1u << 26)) + R"(,"sha256":")" + digest(rng) +
               R"(","virustotal":{"url":"https://scan.example/file/)" + digest(rng) + R"(","detections":[)";
        // Nine entries in ten keep an empty detections array, so both shapes occur.
        if (i % 10 == 0)
            out += R"({"engine":"Scanner)" + std::to_string(i % 5) +
                   R"(","category":"suspicious","result":"Heur.Generic"})";
        out += "]}}";
    }
    out += "]}";
    return out;
}

// One reader under test: prepare() makes a fresh state (input copy and empty
// output) before the clock starts; the state, with whatever the reader built,
// is destroyed after the clock stops.
struct contender {
    const char* name;
    std::function<std::uint64_t(double& seconds)> round;
    // MB/s, one value per round run; stays empty when the name filter skips this reader.
    std::vector<double> rates;
};

// Hides each reader's own state type behind one signature. std::function needs a copyable
// callable, so whatever prepare and run capture must be copyable too.
template <class Prepare, class Run>
std::function<std::uint64_t(double&)> timed_round(Prepare prepare, Run run) {
    return [prepare, run](double& seconds) -> std::uint64_t {
        auto state = prepare();
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t n = run(state);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return n;
    };
}

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty; with an even
// count the upper middle is taken, index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t entries = argc > 1 ? std::stoul(argv[1]) : 10000;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 9;
    // An optional third argument runs one reader alone, for profiling.
    const std::string only = argc > 3 ? argv[3] : "";
    const std::string text = make_index(entries);
    std::printf("index.json: %zu entries, %.1f MB, median of %d runs, readers interleaved\n", entries,
                text.size() / 1e6, runs);

    std::vector<contender> contenders;
    // Must stay first in the list: the first reader with rates becomes the reference for the
    // printed ratios.
    contenders.push_back({"maplume::parse", timed_round(
        [&] {
            struct state {
                std::string input;
                repository_index index;
            };
            return std::make_unique<state>(state{std::string(text), {}});
        },
        [](auto& state) -> std::uint64_t {
            // The input is moved into the parser, which is why each round needs its own copy of
            // the text.
            if (!maplume::parse(std::move(state->input), state->index)) {
                std::fprintf(stderr, "maplume rejected the index\n");
                std::exit(1);
            }
            return state->index.archives.size();
        }), {}});

#if TESSARY_HAVE_RAPIDJSON
    contenders.push_back({"rapidjson ParseInsitu", timed_round(
        [&] {
            struct state {
                std::string input;
                rapidjson::Document doc;
            };
            auto s = std::make_unique<state>();
            s->input = text;
            return s;
        },
        [](auto& state) -> std::uint64_t {
            // Parsing in situ decodes strings inside the buffer and leaves the DOM pointing into
            // it. The buffer is therefore fresh each round and has to live as long as the
            // document.
            state->doc.ParseInsitu(state->input.data());
            if (state->doc.HasParseError()) {
                std::fprintf(stderr, "rapidjson rejected the index\n");
                std::exit(1);
            }
            return state->doc["archives"].Size();
        }), {}});
#else
    std::printf("rapidjson: not available\n");
#endif

#if TESSARY_HAVE_SIMDJSON
    // One parser serves all rounds, so its internal buffers are reused. It cannot be copied, hence
    // the shared pointer in a lambda that must be copyable.
    auto parser = std::make_shared<simdjson::ondemand::parser>();
    contenders.push_back({"simdjson on-demand", timed_round(
        [&] { return simdjson::padded_string(text); },
        [parser](simdjson::padded_string& input) -> std::uint64_t {
            // Sums the lengths of the values, so that each one has to be reached.
            std::uint64_t n = 0;
            auto doc = parser->iterate(input);
            // Visit every field of every object and read its value.
            auto read_object = [&](auto&& self, simdjson::ondemand::object object) -> void {
                for (auto field : object) {
                    auto value = field.value();
                    switch (value.type()) {
                    case simdjson::ondemand::json_type::string: n += value.get_string().value().size(); break;
                    // Counts the characters of the number's token without converting it: 12345
                    // adds 5.
                    case simdjson::ondemand::json_type::number: n += std::string_view(value.raw_json_token()).size(); break;
                    case simdjson::ondemand::json_type::object: self(self, value.get_object()); break;
                    case simdjson::ondemand::json_type::array:
                        for (auto element : value.get_array()) {
                            auto item = element.value();
                            // Arrays in the generated index hold either objects or strings, so
                            // anything that is not an object is read as a string.
                            if (item.type() == simdjson::ondemand::json_type::object)
                                self(self, item.get_object());
                            else
                                n += item.get_string().value().size();
                        }
                        break;
                    default: break;
                    }
                }
            };
            read_object(read_object, doc.get_object());
            return n;
        }), {}});
#else
    std::printf("simdjson: not available\n");
#endif

    // Printing the sum at the end keeps the readers' results in use, so the work cannot be
    // optimised away. It varies with the readers that ran.
    std::uint64_t sink = 0;
    // Each run goes through all the readers in turn, so a slow drift in machine speed affects them
    // about equally.
    for (int r = 0; r < runs; ++r) {
        for (auto& c : contenders) {
            // Matches by prefix: "rapid" picks the rapidjson reader, and the empty default picks
            // all.
            if (!std::string_view(c.name).starts_with(only)) continue;
            double seconds = 0;
            sink += c.round(seconds);
            c.rates.push_back(static_cast<double>(text.size()) / 1e6 / seconds);
        }
    }
    // Zero means that no reference has been chosen yet.
    double reference = 0;
    for (auto& c : contenders) {
        // Also protects median and max_element below, which need at least one rate.
        if (c.rates.empty()) continue;
        const double rate = median(c.rates);
        if (reference == 0) reference = rate;
        std::printf("%-24s %8.1f MB/s (best %.1f)", c.name, rate, *std::max_element(c.rates.begin(), c.rates.end()));
        // Above 1 means the reference is faster: 1500 against 500 MB/s prints 3.00. The reference
        // itself gets no ratio.
        if (rate != reference) std::printf("   maplume/this = %.2f", reference / rate);
        std::printf("\n");
    }
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
