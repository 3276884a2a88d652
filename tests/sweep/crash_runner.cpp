// The installer as the crash sweep runs it: the program of app/main.cpp with
// the sweep's hook on the file seam (call_recorder.hpp). TESSARY_SWEEP_LOG
// names the log; TESSARY_SWEEP_STOP=k stops the run dead just before its
// k-th call that can change the disk, as a killed process stops: nothing of
// the program runs after it; TESSARY_SWEEP_MODEL=1 records what a power-loss
// model needs (POSIX only); TESSARY_SWEEP_UNPACK_BUDGET sets the decode budget
// and TESSARY_SWEEP_BRIEF_IN_USE_WAIT shortens the wait for a held file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/entry.hpp"
#include "archive/unpack_engine.hpp"
#include "common/file_system.hpp"
#include "tests/sweep/call_recorder.hpp"

int main(int argc, char** argv) {
    using namespace tessary::install;
    std::unique_ptr<sweep::call_recorder> calls;
    if (const char* log = std::getenv("TESSARY_SWEEP_LOG")) {
        const char* stop = std::getenv("TESSARY_SWEEP_STOP");
        const char* model_text = std::getenv("TESSARY_SWEEP_MODEL");
        const bool model = model_text != nullptr && std::string(model_text) == "1";
#ifdef _WIN32
        if (model) {
            std::fprintf(stderr, "crash_runner: no power-loss model on Windows\n");
            return 125;
        }
#endif
        calls = std::make_unique<sweep::call_recorder>(log, stop ? std::strtoull(stop, nullptr, 10) : 0, model);
        (void)set_file_call_hook([recorder = calls.get()](const file_call& call) { return (*recorder)(call); });
    }
    // Blocks over the decode budget are streamed: a small budget shows that with small archives.
    if (const char* budget = std::getenv("TESSARY_SWEEP_UNPACK_BUDGET")) {
        set_default_unpack_budget(std::strtoull(budget, nullptr, 10));
    }
    // A held file is waited for once, briefly, before it goes aside.
    if (std::getenv("TESSARY_SWEEP_BRIEF_IN_USE_WAIT") != nullptr) {
        (void)set_in_use_retry({1, std::chrono::milliseconds(20)});
    }
    const int status = run_program(argc, argv);
    if (calls) {
        calls->finish();
        (void)set_file_call_hook({});
    }
    return status;
}
