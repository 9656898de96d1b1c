// The gateways that tls_gateways.sh starts for a test program, and the trust
// of its test CA inside the test process.
#ifndef VELMORA_NETWORK_TESTING_TLS_GATEWAYS_H_
#define VELMORA_NETWORK_TESTING_TLS_GATEWAYS_H_

#include <optional>
#include <string>

namespace velmora::testing {

struct TlsGateways {
    std::string caFile;          // PEM of the test CA
    std::string strangerCaFile;  // PEM of the CA of the untrusted gateway
    std::string trusted;         // https URL, certificate for 127.0.0.1 from the test CA
    std::string untrusted;       // https URL, certificate from a CA nobody trusts
    std::string wrongName;       // https URL, certificate from the test CA for another name
    std::string plain;           // http URL of a plain gateway
    // The --record files of the trusted and the plain gateway (each record
    // names the connection its request came on). The plain gateway closes a
    // kept connection after one idle second.
    std::string trustedRecord;
    std::string plainRecord;
    // What the trusted and the plain gateway print (one line per request).
    std::string trustedOutput;
    std::string plainOutput;

    // From the environment; empty when the program runs without the script.
    static std::optional<TlsGateways> FromEnvironment();
};

// Makes the test CA trusted where the platform's transport looks for trust,
// for the life of this object. Windows: the current user's root store (the
// Windows trust store that WinInet uses); the certificate is removed again.
// On a real Windows machine adding a CA there raises a confirmation dialog,
// which would stall an unattended run, so the CA is added only under Wine or
// when the environment variable VELMORA_TEST_TRUST_CA is 1; otherwise
// declined() says why it was not, and the test skips. Elsewhere the
// transport takes the CA file from its settings, and this does nothing.
class ScopedTrustedCa {
  public:
    explicit ScopedTrustedCa(const std::string& caFile);
    ~ScopedTrustedCa();
    ScopedTrustedCa(const ScopedTrustedCa&) = delete;
    ScopedTrustedCa& operator=(const ScopedTrustedCa&) = delete;

    // Empty when the CA is trusted or declined; else what went wrong.
    const std::string& error() const { return error_; }
    // Empty unless the CA was left untrusted on purpose; then the reason.
    const std::string& declined() const { return declined_; }

  private:
    void* added_ = nullptr;
    std::string error_;
    std::string declined_;
};

}  // namespace velmora::testing

#endif  // VELMORA_NETWORK_TESTING_TLS_GATEWAYS_H_
