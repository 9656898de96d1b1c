// The system's CA bundle for the libcurl transport's TLS connections, read
// on a thread of its own while the connection is made.
//
// libcurl reads the bundle file (some 150 certificates: tens of milliseconds
// of parsing) for a connection once its ClientHello is out, and a handshake
// whose round trip is shorter than the read waits for the rest; with a CA
// file of the host's own libcurl keeps no copy, so every new connection
// reads it again. Here one read starts as the first TLS connection is
// opened (the warm-up's, or a request's), runs beside its TCP and TLS round
// trips, and is kept: a connection's certificate store takes the
// certificates when the server's chain is verified and what the store held
// already (the CA file, the hashed CA directory) does not vouch for it; by
// then the read is normally through.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tools::network {

class CaBundle {
  public:
    CaBundle() = default;
    ~CaBundle();
    CaBundle(const CaBundle&) = delete;
    CaBundle& operator=(const CaBundle&) = delete;

    // Starts reading the bundle at `path`, unless a read of it is under way
    // or kept and less than a day old (libcurl's own CA cache keeps one as
    // long). Never waits; without a thread the read is made by AddTo.
    void Start(const std::string& path);

    // Waits for the read Start began (or makes it), then adds its
    // certificates to `store`. False when no certificate could be read, or
    // after Abort.
    bool AddTo(X509_STORE* store);

    // Verifies the chain of `context` as OpenSSL would (made for
    // SSL_CTX_set_cert_verify_callback). A chain that what the store holds
    // already vouches for (the CA file, the hashed CA directory) is verified
    // at once; only another waits for the read and has the bundle's
    // certificates added to the store first. Trusting more certificates
    // fails no chain that verifies with fewer (OpenSSL tries another chain
    // when one fails), so the order changes no result, only the wait.
    int Verify(X509_STORE_CTX* context);

    // From any thread: a read under way ends within one certificate, and
    // nothing is read or added from then on (the transport is ending).
    void Abort();

  private:
    // The read, on the reader thread or AddTo's; null when nothing was read
    // or it was aborted.
    static X509_STORE* Read(const std::string& path, const std::atomic<bool>& aborted);

    std::mutex mutex_;
    std::condition_variable done_;
    std::thread reader_;  // joined by AddTo, or at the end
    std::string path_;    // of the read under way or kept; empty: none
    bool reading_ = false;
    std::atomic<bool> aborted_{false};
    X509_STORE* read_ = nullptr;  // the kept certificates, or null
    std::chrono::steady_clock::time_point readAt_;
};

// What a TLS connection to the gateway trusts: the system's CA bundle, read
// ahead (see CaBundle), and the CA file the settings name, if any.
struct TlsTrust {
    std::string caFile;  // empty: none
    CaBundle bundle;
    bool bundleOwn = false;  // the bundle is added here, not read by libcurl

    // For each TLS connection's context, before its handshake: adds the
    // certificates of the CA file to its store, and has the bundle's added
    // when the chain is verified (when bundleOwn). The CA file is read for
    // each connection: a request is rare next to its handshake, and a
    // replaced file is taken at once.
    void Prepare(SSL_CTX* context);
};

}  // namespace tools::network
