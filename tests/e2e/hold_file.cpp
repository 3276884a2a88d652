// hold_file MODE FILE: holds FILE the way another Windows program would,
// prints "held" once it does, and lets go when its standard input ends.
//   open  - opened for reading without FILE_SHARE_DELETE (an editor, a
//           scanner): the file can be neither removed nor renamed;
//   image - mapped as a loaded DLL is: it cannot be removed, but it can be
//           renamed.
// The end-to-end tests under Wine run it beside the installer.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "image") != 0)) {
        std::cerr << "usage: hold_file open|image FILE\n";
        return 2;
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, nullptr, 0);
    std::wstring file(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, file.data(), size);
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
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
