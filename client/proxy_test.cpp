// The shipped library, loaded as a host loads it, through a real web proxy
// (tinyproxy, which network/testing/web_proxy.sh starts on loopback beside
// the gateways of tls_gateways.sh): VELMORA_PROXY's forms, the platform's own
// proxy settings, credentials that never reach the log, and the failures
// that name the proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/sys.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "common/testing/under_wine.h"
#include "network/testing/system_proxy.h"
#include "network/testing/tls_gateways.h"
#include "tools/library-loader/library_loader.h"
#include "tools/loopback/loopback_socket.h"

using velmora::testing::ReadFile;

namespace {

struct Proxies {
    std::string open, openLog;  // no credentials asked
    std::string auth, authLog;  // Basic auth
    std::string user, password;

    static std::optional<Proxies> FromEnvironment() {
        Proxies p;
        const bool all = common::read_setting("VELMORA_TEST_PROXY", &p.open) &&
                         common::read_setting("VELMORA_TEST_PROXY_LOG", &p.openLog) &&
                         common::read_setting("VELMORA_TEST_AUTH_PROXY", &p.auth) &&
                         common::read_setting("VELMORA_TEST_AUTH_PROXY_LOG", &p.authLog) &&
                         common::read_setting("VELMORA_TEST_AUTH_PROXY_USER", &p.user) &&
                         common::read_setting("VELMORA_TEST_AUTH_PROXY_PASSWORD", &p.password);
        if (!all) return std::nullopt;
        return p;
    }
};

// "host:port" of an URL with no path.
std::string HostPort(const std::string& url) {
    return url.substr(url.find("://") + 3);
}

// The request lines a proxy's log shows (tinyproxy: "Request (file
// descriptor N): METHOD TARGET HTTP/1.1").
std::vector<std::string> ProxiedRequests(const std::string& log) {
    std::vector<std::string> lines;
    const std::string mark = "Request (file descriptor ";
    const std::string text = ReadFile(log);
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        const size_t from = text.find(": ", at) + 2;
        lines.push_back(text.substr(from, text.find('\n', from) - from));
    }
    return lines;
}

class Completion : public IVelmoraCallback {
  public:
    void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
    void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = success;
        changed_.notify_all();
    }
    std::optional<bool> Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return result_.has_value(); });
        return result_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> result_;
};

struct Outcome {
    std::optional<bool> success;
    std::string log;     // the library's log file
    std::string stdOut;  // what init printed
    std::string reason;  // of the failure line, if there is one
};

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        proxies_ = Proxies::FromEnvironment();
        if (!proxies_)
            GTEST_SKIP() << "needs the web proxies of network/testing/web_proxy.sh, which needs "
                            "tinyproxy (apt-get install tinyproxy)";
        gateways_ = velmora::testing::TlsGateways::FromEnvironment();
        if (!gateways_) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
        std::string error;
        if (!Library().factory()) {
            ASSERT_TRUE(Library().load(LibraryLoader::defaultPath(), &error)) << error;
        }
        openSeen_ = ProxiedRequests(proxies_->openLog).size();
        authSeen_ = ProxiedRequests(proxies_->authLog).size();
    }

    // The request lines the proxies logged since the test began.
    std::vector<std::string> OpenProxied() const {
        auto lines = ProxiedRequests(proxies_->openLog);
        return std::vector<std::string>(lines.begin() + static_cast<long>(openSeen_), lines.end());
    }
    std::vector<std::string> AuthProxied() const {
        auto lines = ProxiedRequests(proxies_->authLog);
        return std::vector<std::string>(lines.begin() + static_cast<long>(authSeen_), lines.end());
    }
    static void TearDownTestSuite() {
        for (const char* name : {"VELMORA_PROXY", "VELMORA_GATEWAY_URL", "VELMORA_CA_FILE"})
            common::set_environment_variable(name, "");
    }

    // One client lifetime: init with these settings, one launch, release.
    Outcome Launch(const std::string& gateway, const std::string& proxySetting) {
        common::set_environment_variable("VELMORA_GATEWAY_URL", gateway);
        common::set_environment_variable("VELMORA_PROXY", proxySetting);
        common::set_environment_variable("VELMORA_CA_FILE", gateways_->caFile);
        common::set_environment_variable("VELMORA_TIMEOUT_MS", "20000");
        velmora::testing::TempDir dir("velmora_proxy");
        Completion completion;
        Outcome outcome;
        IVelmora* client = Library().factory()();
        if (client == nullptr) return outcome;
        client->setCallback(&completion);
        ::testing::internal::CaptureStdout();
        client->init(dir.path().string().c_str());
        outcome.stdOut = ::testing::internal::GetCapturedStdout();
        client->doLaunch();
        outcome.success = completion.Wait();
        client->release();
        outcome.log = ReadFile(dir.path() / "httpVelmora.log");
        const size_t at = outcome.log.find(",reason:");
        if (at != std::string::npos) {
            outcome.reason = outcome.log.substr(at + 8, outcome.log.find('\n', at) - at - 8);
            if (!outcome.reason.empty() && outcome.reason.back() == '\r') outcome.reason.pop_back();
        }
        return outcome;
    }

    std::optional<Proxies> proxies_;
    std::optional<velmora::testing::TlsGateways> gateways_;
    size_t openSeen_ = 0;
    size_t authSeen_ = 0;
    // Loaded once and kept for the rest of the process: unloaded at exit,
    // it would take libcurl and OpenSSL with it, whose process-wide state
    // the leak checker would then find orphaned.
    static LibraryLoader& Library() {
        static LibraryLoader* library = new LibraryLoader;
        return *library;
    }
};

// The request goes to the proxy, which the proxy's log shows; the proxy
// forwards it to the gateway, whose answer completes the request.
TEST_F(ProxyTest, ExplicitProxyCarriesClearTextRequests) {
    const Outcome o = Launch(gateways_->plain, proxies_->open);
    EXPECT_EQ(o.success, true) << o.reason;
    const auto lines = OpenProxied();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("POST " + gateways_->plain + "/", 0), 0u) << lines[0];
}

// An https gateway is reached through a CONNECT tunnel: the proxy sees the
// tunnel only, and the gateway's certificate is checked end to end.
TEST_F(ProxyTest, ExplicitProxyTunnelsHttps) {
    if (velmora::testing::UnderWine())
        GTEST_SKIP() << "Wine's certificate check fails every test certificate (12057: "
                        "revocation cannot be checked offline)";
    velmora::testing::ScopedTrustedCa trust(gateways_->caFile);
    ASSERT_EQ(trust.error(), "");
    if (!trust.declined().empty()) GTEST_SKIP() << trust.declined();
    const Outcome o = Launch(gateways_->trusted, proxies_->open);
    EXPECT_EQ(o.success, true) << o.reason;
    EXPECT_EQ(OpenProxied(),
              std::vector<std::string>{"CONNECT " + HostPort(gateways_->trusted) + " HTTP/1.1"});

    // A certificate that does not verify still fails, tunnel or not.
    const Outcome untrusted = Launch(gateways_->untrusted, proxies_->open);
    EXPECT_EQ(untrusted.success, false);
    EXPECT_NE(untrusted.reason.find("12045"), std::string::npos) << untrusted.reason;
}

// "system" takes the platform's settings; the default ignores them.
TEST_F(ProxyTest, SystemSettingsOnlyWhenAskedFor) {
    velmora::testing::ScopedSystemProxy system(HostPort(proxies_->open));
    ASSERT_EQ(system.error(), "");
    const Outcome direct = Launch(gateways_->plain, "");
    EXPECT_EQ(direct.success, true) << direct.reason;
    EXPECT_TRUE(OpenProxied().empty());

    const Outcome named = Launch(gateways_->plain, "direct");
    EXPECT_EQ(named.success, true) << named.reason;
    EXPECT_TRUE(OpenProxied().empty());

    const Outcome viaSystem = Launch(gateways_->plain, "system");
    EXPECT_EQ(viaSystem.success, true) << viaSystem.reason;
    const auto lines = OpenProxied();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("POST " + gateways_->plain + "/", 0), 0u) << lines[0];
}

// The proxy's credentials are taken and never shown: not in the log, not on
// standard output, not in a failure line, which names the proxy without
// them. A proxy that asks for credentials it was not given fails the
// request with its 407.
TEST_F(ProxyTest, CredentialsAreTakenAndNeverShown) {
    const std::string hostPort = HostPort(proxies_->auth);
    const std::string secret = proxies_->password;
    const Outcome o =
        Launch(gateways_->plain, "http://" + proxies_->user + ":" + secret + "@" + hostPort);
    EXPECT_EQ(o.success, true) << o.reason;
    const auto lines = AuthProxied();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("POST " + gateways_->plain + "/", 0), 0u) << lines[0];

    const Outcome none = Launch(gateways_->plain, proxies_->auth);
    EXPECT_EQ(none.success, false);
    EXPECT_EQ(none.reason, "http nStatus error  407, proxy " + proxies_->auth);

    // tinyproxy answers credentials it does not take with 401 and closes,
    // whether the request's body is in or not (through Wine's WinInet the
    // answer may then be lost with the connection).
    const Outcome wrong =
        Launch(gateways_->plain, "http://" + proxies_->user + ":not-" + secret + "@" + hostPort);
    EXPECT_EQ(wrong.success, false);
    EXPECT_FALSE(wrong.reason.empty());

    for (const Outcome* each : {&o, &none, &wrong}) {
        EXPECT_EQ(each->log.find(secret), std::string::npos) << each->log;
        EXPECT_EQ(each->stdOut.find(secret), std::string::npos) << each->stdOut;
    }
}

// A proxy that cannot be reached fails the request, and its line names it.
TEST_F(ProxyTest, AnUnreachableProxyIsNamed) {
    const std::string proxy =
        "http://127.0.0.1:" + std::to_string(velmora::loopback::UnusedLoopbackPort());
    const Outcome o = Launch(gateways_->plain, "http://user:hidden@" + HostPort(proxy));
    EXPECT_EQ(o.success, false);
    EXPECT_EQ(o.reason, "HttpSendRequestEx fail, last error is 12029, proxy " + proxy);
    EXPECT_EQ(o.log.find("hidden"), std::string::npos) << o.log;
}

}  // namespace
