// hold_file MODE FILE RELEASE: holds FILE the way another Windows program
// would, prints "held" once it does, and lets go when the file RELEASE
// exists (or after ten minutes, so that it never outlives a failed test).
//   open  - opened for reading without FILE_SHARE_DELETE (an editor, a
//           scanner): the file can be neither removed nor renamed;
//   image - mapped as a loaded program or DLL is: it cannot be removed, but
//           it can be renamed.
// The end-to-end tests under Wine run it beside the installer.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <iostream>
#include <string>

int main() {
    // The names as typed, whatever the code page.
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 4 || (std::wcscmp(argv[1], L"open") != 0 && std::wcscmp(argv[1], L"image") != 0)) {
        std::cerr << "usage: hold_file open|image FILE RELEASE\n";
        return 2;
    }
    const std::wstring file = argv[2];
    const std::wstring release = argv[3];
    bool held = false;
    if (std::wcscmp(argv[1], L"open") == 0) {
        held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
    } else {
        held = ::LoadLibraryExW(file.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES) != nullptr;
    }
    if (!held) {
        std::cerr << "hold_file: cannot hold the file (" << ::GetLastError() << ")\n";
        return 1;
    }
    std::cout << "held" << std::endl;
    for (int waited = 0; waited < 10 * 60 * 50; ++waited) {
        if (::GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
        ::Sleep(20);
    }
    return 0;
}
