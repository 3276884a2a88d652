// run_process on Windows: CreateProcessW with pipes, one thread per stream.
#ifdef _WIN32
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "tests/support/run_process.hpp"

namespace tessary::install::testing {
namespace {

std::wstring wide(const std::string& utf8) {
    // The conversion call treats a length of zero as an error. For other text it is called twice,
    // first to measure and then to fill.
    if (utf8.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring quoted(const std::wstring& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        // Backslashes are held back until the next character is known, since they are special only
        // before a quote. One backslash and a quote become three backslashes and a quote; before
        // any other character the count stays as it was.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Doubled so that the closing quote is not read as escaped: a trailing backslash in an
    // argument with spaces is written as two.
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// Sole owner of a Windows handle. Copying is off because two owners would close the same handle
// twice.
struct handle {
    HANDLE h = nullptr;
    handle() = default;
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { close(); }
    void close() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

// A pipe whose child end is inheritable and whose parent end is not.
void make_pipe(handle& read_end, handle& write_end, bool child_reads) {
    // CreatePipe makes both ends inheritable, so the parent's end is switched back afterwards. A
    // child that inherited the write end of its own input would never see that input end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(child_reads ? write_end.h : read_end.h, HANDLE_FLAG_INHERIT, 0);
}

// ReadFile fails once every write end is closed and the pipe is empty, which ends the loop as a
// normal end of output.
void drain(HANDLE from, std::string& sink) {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

}  // namespace

process_result run_process(const std::vector<std::string>& argv, const process_options& options) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argv");

    // The u8string makes path read the bytes as UTF-8 rather than in the system code page.
    std::filesystem::path program(std::u8string(argv[0].begin(), argv[0].end()));
    // CreateProcessW would resolve a relative path against the caller's directory, not the
    // child's.
    if (program.is_relative() && !options.working_directory.empty()) program = options.working_directory / program;
    if (!program.has_extension()) program += ".exe";
    std::wstring command_line;
    // Built from argv as given, so the child's argv[0] lacks the directory and extension added to
    // program.
    for (const std::string& a : argv) command_line += (command_line.empty() ? L"" : L" ") + quoted(wide(a));
    std::wstring environment;
    // Each entry ends in a zero character, and one more zero ends the block.
    for (const std::string& entry : child_environment(options.environment)) environment += wide(entry) + L'\0';
    environment += L'\0';

    handle in_read, in_write, out_read, out_write, err_read, err_write;
    make_pipe(in_read, in_write, true);
    make_pipe(out_read, out_write, false);
    make_pipe(err_read, err_write, false);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read.h;
    startup.hStdOutput = out_write.h;
    startup.hStdError = err_write.h;
    PROCESS_INFORMATION info{};
    const std::wstring cwd = options.working_directory.wstring();
    // CreateProcessW may modify the command line, so it gets a writable buffer.
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                          cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
        process_result failed;
        failed.exit_status = 127;  // as when exec fails on POSIX
        return failed;
    }
    handle process, thread;
    process.h = info.hProcess;
    thread.h = info.hThread;
    // With these copies still open in the parent, the readers would wait forever after the child
    // exits.
    in_read.close();
    out_write.close();
    err_write.close();

    process_result result;
    // Each stream has its own thread, so a full pipe on one cannot stall the others. The readers
    // fill separate strings and need no lock.
    std::thread out_reader([&] { drain(out_read.h, result.out); });
    std::thread err_reader([&] { drain(err_read.h, result.err); });
    std::thread writer([&] {
        DWORD n = 0;
        if (!options.input.empty()) {
            ::WriteFile(in_write.h, options.input.data(), static_cast<DWORD>(options.input.size()), &n, nullptr);
        }
        // Closed even without input, so the child sees the end of its input at once.
        in_write.close();
    });
    // Termination is only requested by TerminateProcess; the second wait makes sure the process is
    // gone before its exit code is read.
    if (::WaitForSingleObject(process.h, static_cast<DWORD>(options.timeout.count())) != WAIT_OBJECT_0) {
        result.timed_out = true;
        ::TerminateProcess(process.h, 1);
        ::WaitForSingleObject(process.h, INFINITE);
    }
    // The threads use the local handles and result, so all must end before the function returns.
    writer.join();
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    ::GetExitCodeProcess(process.h, &code);
    result.exit_status = static_cast<int>(code);
    return result;
}

}  // namespace tessary::install::testing
#endif
