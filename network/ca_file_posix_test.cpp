// The CA file of the settings (libcurl only: WinInet trusts the Windows
// store) against the TLS gateways of testing/tls_gateways.sh: its CAs are
// trusted by the connections made while the file holds them, and by no
// other, whatever libcurl caches of the CA store between connections.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/testing/temp_dir.h"
#include "network/ca_bundle_posix.h"
#include "network/http_transport.h"
#include "network/testing/recording_sink.h"
#include "network/testing/tls_gateways.h"

namespace {

using tools::network::HttpTransport;
using tools::network::MakeHttpTransport;
using tools::network::TransportSettings;

// One GET to url over a fresh connection (so a full handshake, its
// certificate checked); the error text. The gateway answers a GET with 405:
// that status means the certificate was trusted.
std::string Get(HttpTransport& http, const std::string& url) {
    velmora::testing::RecordingSink sink;
    http.state().sink = &sink;
    http.Request(url, "", nullptr, 0, "");
    http.EndRequest();
    http.state().sink = nullptr;
    return http.errorText();
}

TEST(CaFileTest, OnlyTheCasTheFileHoldsNowAreTrusted) {
    const std::optional<velmora::testing::TlsGateways> gateways =
        velmora::testing::TlsGateways::FromEnvironment();
    if (!gateways) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
    const std::string url = gateways->trusted + "/";
    const std::string trusted = "http nStatus error  405";
    const std::string unknownCa = "HttpSendRequest fail, last error is 12045";

    velmora::testing::TempDir dir("velmora_ca_file");
    const std::filesystem::path caFile = dir / "ca.pem";
    std::filesystem::copy_file(gateways->caFile, caFile);
    TransportSettings settings;
    settings.caFile = caFile.string();
    settings.keepAlive = false;
    std::unique_ptr<HttpTransport> http = MakeHttpTransport();
    http->Configure(settings);
    EXPECT_EQ(Get(*http, url), trusted);
    EXPECT_EQ(Get(*http, url), trusted);

    // The CA is taken out of the file: the next connection no longer trusts it.
    std::ofstream(caFile, std::ios::trunc).close();
    EXPECT_EQ(Get(*http, url), unknownCa);

    // Back in the file, trusted again; then a transport made later, whose
    // settings name no CA file, trusts none of it.
    std::filesystem::copy_file(gateways->caFile, caFile,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(Get(*http, url), trusted);
    std::unique_ptr<HttpTransport> later = MakeHttpTransport();
    settings.caFile.clear();
    later->Configure(settings);
    EXPECT_EQ(Get(*later, url), unknownCa);
}

// The bundle read ahead: every certificate of the file reaches each store
// it is added to, from the one read; a bundle that cannot be read adds
// nothing (the chain then fails to verify, as with libcurl's own read).
TEST(CaFileTest, TheBundleReadAheadFillsEveryStore) {
    const std::optional<velmora::testing::TlsGateways> gateways =
        velmora::testing::TlsGateways::FromEnvironment();
    if (!gateways) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
    velmora::testing::TempDir dir("velmora_ca_bundle");
    // Two CAs: the test CA twice over would be one certificate.
    const std::filesystem::path bundlePath = dir / "bundle.pem";
    {
        std::ofstream bundle(bundlePath, std::ios::binary);
        bundle << std::ifstream(gateways->caFile, std::ios::binary).rdbuf();
        bundle << std::ifstream(gateways->strangerCaFile, std::ios::binary).rdbuf();
    }
    auto count = [](X509_STORE* store) {
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    };

    tools::network::CaBundle bundle;
    for (int connection = 0; connection < 2; ++connection) {
        bundle.Start(bundlePath.string());
        X509_STORE* store = X509_STORE_new();
        EXPECT_TRUE(bundle.AddTo(store));
        EXPECT_EQ(count(store), 2);
        X509_STORE_free(store);
        std::filesystem::remove(bundlePath);  // read once: the next store needs no file
    }

    // The transport ends: a read under way or done adds nothing any more.
    tools::network::CaBundle ending;
    ending.Start(gateways->caFile);
    ending.Abort();
    X509_STORE* late = X509_STORE_new();
    EXPECT_FALSE(ending.AddTo(late));
    EXPECT_EQ(count(late), 0);
    X509_STORE_free(late);

    tools::network::CaBundle missing;
    missing.Start((dir / "none.pem").string());
    X509_STORE* store = X509_STORE_new();
    EXPECT_FALSE(missing.AddTo(store));
    EXPECT_EQ(count(store), 0);
    X509_STORE_free(store);
}

// The chain check waits for the bundle only when it needs it: a chain the
// store vouches for already verifies without the bundle's certificates, one
// only the bundle vouches for verifies with them added, and one neither
// does fails with OpenSSL's own reason.
TEST(CaFileTest, TheBundleIsAddedOnlyForAChainTheStoreCannotVerify) {
    const std::optional<velmora::testing::TlsGateways> gateways =
        velmora::testing::TlsGateways::FromEnvironment();
    if (!gateways) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
    auto read = [](const std::string& path) {
        X509* certificate = nullptr;
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
            std::fclose(file);
        }
        return std::unique_ptr<X509, decltype(&X509_free)>(certificate, &X509_free);
    };
    // The two CAs are self-signed: each is a whole chain of its own.
    const auto own = read(gateways->caFile);
    const auto stranger = read(gateways->strangerCaFile);
    ASSERT_TRUE(own && stranger);
    auto count = [](X509_STORE* store) {
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    };
    // verify(BUNDLE, CERTIFICATE): the result, OpenSSL's reason and how many
    // certificates the store ends with; the store holds the test CA.
    struct Outcome {
        int result;
        int error;
        int stored;
    };
    auto verify = [&](tools::network::CaBundle& bundle, X509* certificate) {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, own.get());
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        Outcome outcome{-1, -1, -1};
        if (X509_STORE_CTX_init(context, store, certificate, nullptr) == 1) {
            outcome.result = bundle.Verify(context);
            outcome.error = X509_STORE_CTX_get_error(context);
            outcome.stored = count(store);
        }
        X509_STORE_CTX_free(context);
        X509_STORE_free(store);
        return outcome;
    };

    tools::network::CaBundle bundle;
    bundle.Start(gateways->strangerCaFile);
    Outcome known = verify(bundle, own.get());
    EXPECT_EQ(known.result, 1);
    EXPECT_EQ(known.stored, 1) << "the bundle was added for a chain the store verifies";
    Outcome fromBundle = verify(bundle, stranger.get());
    EXPECT_EQ(fromBundle.result, 1);
    EXPECT_EQ(fromBundle.error, X509_V_OK);
    EXPECT_EQ(fromBundle.stored, 2);

    tools::network::CaBundle ended;
    ended.Start(gateways->strangerCaFile);
    ended.Abort();
    Outcome unknown = verify(ended, stranger.get());
    EXPECT_EQ(unknown.result, 0);
    EXPECT_EQ(unknown.error, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(unknown.stored, 1);
}

}  // namespace
