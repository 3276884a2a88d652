// add_root_ca FILE.pem [STORE]: adds one CA certificate to the current
// user's ROOT store (or STORE, e.g. CA for intermediates) through the
// CryptoAPI, as a user who trusts a private CA would. The end-to-end tests
// under Wine run it once per prefix, so the installer finds the test CA
// where it finds every other trusted root.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: add_root_ca FILE.pem [STORE]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    if (pem.empty() || !::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                               nullptr)) {
        std::cerr << "add_root_ca: no PEM certificate in " << argv[1] << "\n";
        return 1;
    }
    std::vector<BYTE> der(size);
    ::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
    const std::wstring store = argc == 3 ? std::wstring(argv[2], argv[2] + std::strlen(argv[2])) : L"ROOT";
    if (!::CertAddEncodedCertificateToSystemStoreW(store.c_str(), der.data(), size)) {
        std::cerr << "add_root_ca: CertAddEncodedCertificateToSystemStoreW failed (" << ::GetLastError() << ")\n";
        return 1;
    }
    return 0;
}
