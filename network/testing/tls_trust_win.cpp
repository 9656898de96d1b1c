#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/settings.h"
#include "common/testing/under_wine.h"
#include "network/testing/tls_gateways.h"

namespace velmora::testing {

ScopedTrustedCa::ScopedTrustedCa(const std::string& caFile) {
    std::string asked;
    if (!UnderWine() && !(common::read_setting("VELMORA_TEST_TRUST_CA", &asked) && asked == "1")) {
        declined_ =
            "adding the test CA to the user's Root store asks for confirmation on Windows; "
            "set VELMORA_TEST_TRUST_CA=1 to allow it";
        return;
    }
    std::ifstream in(caFile, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    if (text.empty() ||
        !::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        error_ = "cannot read the CA file " + caFile;
        return;
    }
    std::vector<BYTE> der(size);
    ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                           der.data(), &size, nullptr, nullptr);
    HCERTSTORE root =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (root == nullptr) {
        error_ = "cannot open the root store, error " + std::to_string(::GetLastError());
        return;
    }
    PCCERT_CONTEXT added = nullptr;
    if (!::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, &added))
        error_ = "cannot add the CA to the root store, error " + std::to_string(::GetLastError());
    added_ = const_cast<CERT_CONTEXT*>(added);
    ::CertCloseStore(root, 0);
}

ScopedTrustedCa::~ScopedTrustedCa() {
    // Deleting frees the context as well.
    if (added_ != nullptr) ::CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(added_));
}

}  // namespace velmora::testing
