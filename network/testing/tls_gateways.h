// The gateways that tls_gateways.sh starts for a test program, and the trust
// of its test CA inside the test process.
#ifndef VELMORA_NETWORK_TESTING_TLS_GATEWAYS_H_
#define VELMORA_NETWORK_TESTING_TLS_GATEWAYS_H_

#include <optional>
#include <string>

namespace velmora::testing {

struct TlsGateways {
    std::string caFile;     // PEM of the test CA
    std::string trusted;    // https URL, certificate for 127.0.0.1 from the test CA
    std::string untrusted;  // https URL, certificate from a CA nobody trusts
    std::string wrongName;  // https URL, certificate from the test CA for another name
    std::string plain;      // http URL of a plain gateway

    // From the environment; empty when the program runs without the script.
    static std::optional<TlsGateways> FromEnvironment();
};

// Makes the test CA trusted where the platform's transport looks for trust,
// for the life of this object. Windows: the current user's root store (the
// Windows trust store that WinInet uses); the certificate is removed again.
// Elsewhere the transport takes the CA file from its settings, and this does
// nothing.
class ScopedTrustedCa {
  public:
    explicit ScopedTrustedCa(const std::string& caFile);
    ~ScopedTrustedCa();
    ScopedTrustedCa(const ScopedTrustedCa&) = delete;
    ScopedTrustedCa& operator=(const ScopedTrustedCa&) = delete;

    // Empty when the CA is trusted; else what went wrong.
    const std::string& error() const { return error_; }

  private:
    void* added_ = nullptr;
    std::string error_;
};

}  // namespace velmora::testing

#endif  // VELMORA_NETWORK_TESTING_TLS_GATEWAYS_H_
