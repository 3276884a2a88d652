// ctrl_c_run TRIGGER COMMAND_LINE: runs the program of COMMAND_LINE (one
// argument, quoted as Windows reads it) on this console with this program's
// standard handles, presses Ctrl-C on the console once the file TRIGGER
// exists, and exits with that program's exit status. The end-to-end
// tests under Wine stop the installer with it as a user at a console would.
#include <windows.h>
#include <shellapi.h>

#include <iostream>
#include <string>

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 3) {
        std::cerr << "usage: ctrl_c_run TRIGGER COMMAND_LINE\n";
        return 2;
    }
    // The standard handles are files here (the test reads them). A console
    // of its own, shared with the program, is what the event goes to; Wine
    // starts a program from Linux on one that cannot take it.
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::FreeConsole();
    if (!::AllocConsole()) {
        std::cerr << "ctrl_c_run: cannot make a console (" << ::GetLastError() << ")\n";
        return 2;
    }

    std::wstring command = argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        std::cerr << "ctrl_c_run: cannot start the program (" << ::GetLastError() << ")\n";
        return 2;
    }
    // The event goes to every process on the console: this one ignores it,
    // once the program has started (a child inherits the choice).
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    // Ten minutes at most, so that it never outlives a failed test.
    for (int waited = 0; waited < 10 * 60 * 100; ++waited) {
        if (::WaitForSingleObject(child.hProcess, 10) == WAIT_OBJECT_0) break;
        if (::GetFileAttributesW(argv[1]) != INVALID_FILE_ATTRIBUTES) {
            if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
                std::cerr << "ctrl_c_run: cannot send Ctrl-C (" << ::GetLastError() << ")\n";
                ::TerminateProcess(child.hProcess, 3);
            }
            ::WaitForSingleObject(child.hProcess, INFINITE);
            break;
        }
    }
    DWORD status = 2;
    ::GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}
