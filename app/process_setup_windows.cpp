// Windows processes: the wide command line, the UTF-8 console code page and a
// console control handler for Ctrl-C and Ctrl-Break.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "app/process_setup.hpp"
#include "common/interrupted_run.hpp"

namespace tessary::install {
namespace {

std::string to_utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

// Runs on a thread of its own: the run is tidied (progress line, its own
// temporaries) and ends with status 130, as on POSIX.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    end_interrupted_run();
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return out;
}

void prepare_console() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace tessary::install
#endif
