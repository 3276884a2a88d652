// hold_file MODE FILE RELEASE: holds FILE the way another Windows program
// would, prints "held" once it does, and lets go when the file RELEASE
// exists (or after ten minutes, so that it never outlives a failed test).
//   open  - opened for reading without FILE_SHARE_DELETE (an editor, a
//           scanner): the file can be neither removed nor renamed;
//   image - mapped as a loaded program or DLL is: it cannot be removed, but
//           it can be renamed.
// The end-to-end tests under Wine run it beside the installer.
#include <windows.h>

#include <cstring>
#include <iostream>
#include <string>

namespace {

std::wstring wide(const char* text) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "image") != 0)) {
        std::cerr << "usage: hold_file open|image FILE RELEASE\n";
        return 2;
    }
    const std::wstring file = wide(argv[2]);
    const std::wstring release = wide(argv[3]);
    bool held = false;
    if (std::strcmp(argv[1], "open") == 0) {
        held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
    } else {
        held = ::LoadLibraryExW(file.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES) != nullptr;
    }
    if (!held) {
        std::cerr << "hold_file: cannot hold " << argv[2] << " (" << ::GetLastError() << ")\n";
        return 1;
    }
    std::cout << "held" << std::endl;
    for (int waited = 0; waited < 10 * 60 * 50; ++waited) {
        if (::GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
        ::Sleep(20);
    }
    return 0;
}
