#include "network/ca_bundle_posix.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <system_error>

namespace tools::network {

namespace {

// libcurl keeps a CA store a day by default; so does the bundle.
constexpr std::chrono::hours kKeptFor(24);

// Whether the chain verifies with what the store holds now. A context
// verifies only once, so the trial runs on another made with the same
// parameters (purpose, depth, names, flags); the store's verify callback,
// not the connection's, sees its steps.
bool VerifiesWithStore(X509_STORE_CTX* context) {
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (store == nullptr || leaf == nullptr) return false;
    X509_STORE_CTX* trial = X509_STORE_CTX_new();
    if (trial == nullptr) return false;
    bool verified = false;
    if (X509_STORE_CTX_init(trial, store, leaf, X509_STORE_CTX_get0_untrusted(context)) == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(trial),
                               X509_STORE_CTX_get0_param(context)) == 1)
        verified = X509_verify_cert(trial) == 1;
    X509_STORE_CTX_free(trial);
    // A failed trial leaves its reasons on the thread's error queue, where
    // the connection's own verification must not find them.
    if (!verified) ERR_clear_error();
    return verified;
}

}  // namespace

CaBundle::~CaBundle() {
    Abort();  // a read under way is of no use any more
    if (reader_.joinable()) reader_.join();
    if (read_ != nullptr) X509_STORE_free(read_);
}

X509_STORE* CaBundle::Read(const std::string& path, const std::atomic<bool>& aborted) {
    // OpenSSL's first context of the process loads its configuration and
    // algorithms (milliseconds): done here, the connection's own is quick.
    if (SSL_CTX* warm = SSL_CTX_new(TLS_client_method())) SSL_CTX_free(warm);
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    X509_STORE* store = X509_STORE_new();
    // Certificate by certificate, as OpenSSL reads a CA file (blocks of
    // other kinds are passed over), so that an abort ends the read within
    // one certificate's parsing.
    bool any = false;
    while (store != nullptr && !aborted.load()) {
        X509* certificate = PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr);
        if (certificate == nullptr) break;
        any = X509_STORE_add_cert(store, certificate) == 1 || any;
        X509_free(certificate);
    }
    // The end of the file is an error to PEM_read_bio_X509_AUX; no caller
    // on this thread should see it.
    ERR_clear_error();
    BIO_free(file);
    if (store != nullptr && (!any || aborted.load())) {
        X509_STORE_free(store);
        store = nullptr;
    }
    return store;
}

void CaBundle::Abort() {
    aborted_.store(true);
}

void CaBundle::Start(const std::string& path) {
    std::thread ended;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // A read under way (of another path too: the next Start takes that).
        if (reading_) return;
        if (path == path_ && read_ != nullptr &&
            std::chrono::steady_clock::now() - readAt_ < kKeptFor)
            return;
        ended.swap(reader_);
        path_ = path;
        reading_ = true;
        try {
            reader_ = std::thread([this, path] {
                X509_STORE* store = Read(path, aborted_);
                std::lock_guard<std::mutex> hold(mutex_);
                if (read_ != nullptr) X509_STORE_free(read_);
                read_ = store;
                readAt_ = std::chrono::steady_clock::now();
                reading_ = false;
                done_.notify_all();
            });
        } catch (const std::system_error&) {
            // No thread: AddTo reads it.
            reading_ = false;
            if (read_ != nullptr) X509_STORE_free(read_);
            read_ = nullptr;
        }
    }
    if (ended.joinable()) ended.join();
}

bool CaBundle::AddTo(X509_STORE* store) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (path_.empty()) return false;
    done_.wait(hold, [&] { return !reading_; });
    if (reader_.joinable()) {
        // Through with its work: it only has to return.
        std::thread ended;
        ended.swap(reader_);
        hold.unlock();
        ended.join();
        hold.lock();
    }
    if (aborted_.load()) return false;
    if (read_ == nullptr) {
        read_ = Read(path_, aborted_);
        readAt_ = std::chrono::steady_clock::now();
    }
    if (read_ == nullptr) return false;
    // The kept store is only read from here on; each certificate is shared
    // (reference counted), not copied.
    bool added = false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(read_);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1) added = true;
    }
    return added;
}

int CaBundle::Verify(X509_STORE_CTX* context) {
    if (!VerifiesWithStore(context)) {
        X509_STORE* store = X509_STORE_CTX_get0_store(context);
        if (store != nullptr) AddTo(store);
    }
    return X509_verify_cert(context);
}

namespace {

// The connection's verification of the server's chain (see CaBundle::Verify).
int VerifyWithBundle(X509_STORE_CTX* context, void* trust) {
    return static_cast<TlsTrust*>(trust)->bundle.Verify(context);
}

}  // namespace

void TlsTrust::Prepare(SSL_CTX* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // An unreadable file adds nothing; the certificate then fails to verify.
    if (store != nullptr && !caFile.empty())
        X509_STORE_load_locations(store, caFile.c_str(), nullptr);
    if (bundleOwn) SSL_CTX_set_cert_verify_callback(context, &VerifyWithBundle, this);
}

}  // namespace tools::network
