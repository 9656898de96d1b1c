// The client end to end: real requests through the platform's HTTP stack
// (libcurl, or WinInet under Wine) to an in-process gateway that answers with
// the local gateway's own replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client/velmora_impl.h"
#include "codec/jce.h"
#include "codec/wup_packet.h"
#include "common/sys.h"
#include "common/testing/hex.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "common/testing/under_wine.h"
#include "gateway_service.h"
#include "identity/machine_id.h"
#include "messages/kova.h"
#include "netmod/proxy_list.h"
#include "network/testing/loopback_server.h"
#include "network/testing/tls_gateways.h"
#include "tools/loopback/loopback_socket.h"

#ifdef __linux__
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using velmora::testing::LoopbackServer;
using velmora::testing::ReadFile;
using velmora::testing::ReceivedRequest;
using velmora::testing::Reply;

namespace {

struct Launch {
    std::string guid;
    int32_t time;
    std::string ip;
};

class RecordingCallback : public IVelmoraCallback {
  public:
    void onLaunchResult(const char* guid, uint32_t guidLen, int32_t time, const char* ip,
                        uint32_t ipLen) override {
        std::lock_guard<std::mutex> lock(mutex);
        launches.push_back({std::string(guid, guidLen), time, std::string(ip, ipLen)});
        threads.insert(common::current_thread_id());
    }
    void onProxyListResult(int32_t respId, bool isPresenter, const char* body,
                           uint32_t bodyLen) override {
        std::lock_guard<std::mutex> lock(mutex);
        proxyLists.push_back({respId, isPresenter, std::string(body, bodyLen)});
        threads.insert(common::current_thread_id());
    }
    void onRequestCompleted(bool success) override {
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(success);
        threads.insert(common::current_thread_id());
        changed.notify_all();
    }
    bool waitCompletions(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120),
                                [&] { return completions.size() >= n; });
    }

    struct ProxyList {
        int32_t respId;
        bool isPresenter;
        std::string body;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Launch> launches;
    std::vector<ProxyList> proxyLists;
    std::vector<bool> completions;
    std::set<uint32_t> threads;
};

// The connection numbers of the gateway's records in `file` past its first
// `skip` bytes, in order.
std::vector<uint64_t> RecordedConnections(const std::string& file, size_t skip) {
    std::vector<uint64_t> numbers;
    std::istringstream records(ReadFile(file).substr(skip));
    const std::string key = "\"connection\":";
    for (std::string line; std::getline(records, line);) {
        const size_t at = line.find(key);
        if (at != std::string::npos)
            numbers.push_back(std::strtoull(line.c_str() + at + key.size(), nullptr, 10));
    }
    return numbers;
}

std::string HeaderValue(const ReceivedRequest& r, const std::string& name) {
    for (const std::string& line : r.headerLines)
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return std::string();
}

bool HasHeader(const ReceivedRequest& r, const std::string& name) {
    for (const std::string& line : r.headerLines)
        if (line.rfind(name + ":", 0) == 0) return true;
    return false;
}

taf::WupPacket Decoded(const ReceivedRequest& r) {
    taf::WupPacket p;
    p.decodePacket(r.body.data(), r.body.size());
    return p;
}

class ClientE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.SetResponder([this](const ReceivedRequest& r) { return Answer(r); });
        SetGateway(server_.Url(""));
        client_ = new CVelmoraImpl();
        client_->setCallback(&callback_);
    }
    void TearDown() override {
        if (client_) client_->release();
        server_.Stop();
    }

    static void SetGateway(const std::string& url) {
        common::set_environment_variable("VELMORA_GATEWAY_URL", url);
    }

    void Init() {
        ::testing::internal::CaptureStdout();
        client_->init(dir_.string().c_str());
        ::testing::internal::GetCapturedStdout();
    }

    // The gateway's own reply, unless a test overrides it.
    Reply Answer(const ReceivedRequest& r) {
        {
            std::lock_guard<std::mutex> lock(overrideMutex_);
            if (override_) return override_(r);
        }
        GatewayReply g = service_.handle(r.body, "127.0.0.1", HeaderValue(r, "Kv-Guid"));
        Reply reply;
        reply.status = g.status;
        reply.body = g.body;
        return reply;
    }
    void Override(std::function<Reply(const ReceivedRequest&)> f) {
        std::lock_guard<std::mutex> lock(overrideMutex_);
        override_ = std::move(f);
    }

    std::string Log() { return ReadFile(dir_ / "httpVelmora.log"); }

    velmora::testing::TempDir temp_{"velmora_e2e"};
    const fs::path dir_ = temp_.path();
    LoopbackServer server_;
    GatewayService service_;
    std::mutex overrideMutex_;
    std::function<Reply(const ReceivedRequest&)> override_;
    RecordingCallback callback_;
    CVelmoraImpl* client_ = nullptr;
};

TEST_F(ClientE2E, NothingIsSentOrCalledBackBeforeInit) {
    client_->doLaunch();
    client_->reportDetailV2(1, "m", nullptr, 0, nullptr, 0);
    client_->requestKovaVpListRecord(nullptr);  // refused, and still nothing before init
    // Nor for a request that cannot be made.
    const std::string tooLong(taf::kJceMaxStringLength + 1, 'm');
    client_->reportDetailV2(1, tooLong.c_str(), nullptr, 0, nullptr, 0);
    client_->release();
    client_ = nullptr;
    EXPECT_EQ(server_.ConnectionCount(), 0u);
    EXPECT_TRUE(callback_.completions.empty());
}

TEST_F(ClientE2E, LaunchReachesTheHostAndItsGuidTravelsOnLaterRequests) {
    Init();
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(1));
    client_->reportDetailV2(7, "fps", nullptr, 0, nullptr, 0);
    ASSERT_TRUE(callback_.waitCompletions(2));

    auto received = server_.Received();
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(callback_.launches.size(), 1u);
    const Launch& l = callback_.launches[0];
    EXPECT_EQ(l.guid.size(), 32u);
    EXPECT_EQ(l.ip, "127.0.0.1");
    EXPECT_GT(l.time, 0);
    EXPECT_EQ(callback_.completions, (std::vector<bool>{true, true}));

    // Ids start at 1; the guid header appears only once a launch reply came.
    EXPECT_EQ(Decoded(received[0]).iSeq, 1);
    EXPECT_EQ(Decoded(received[1]).iSeq, 2);
    EXPECT_FALSE(HasHeader(received[0], "Kv-Guid"));
    EXPECT_EQ(HeaderValue(received[0], "Kv-Ua"), "vexar_exe&1.0.0&official");
    EXPECT_EQ(HeaderValue(received[0], "Content-Type"), "application/multipart-formdata");
    EXPECT_EQ(HeaderValue(received[1], "Kv-Guid"), l.guid);
    EXPECT_EQ(received[0].requestLine, "POST / HTTP/1.1");
    EXPECT_EQ(Decoded(received[0]).FuncName, "doLaunch");
    EXPECT_EQ(Decoded(received[1]).ServantName, "telemetry");

    // Callbacks come on the worker thread, never on the calling one.
    EXPECT_EQ(callback_.threads.count(common::current_thread_id()), 0u);
    EXPECT_EQ(callback_.threads.size(), 1u);

    // The launch reply is logged whole, as its display renders it.
    client_->release();
    client_ = nullptr;
    const std::string log = Log();
    const size_t line =
        log.find("inf CVelmoraImpl::onDoLaunchRsp guid , LiveLaunchRsp: sGuid: " + l.guid + "\n");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find("\nsClientIp: 127.0.0.1\n\r\n", line), std::string::npos) << log;
}

TEST_F(ClientE2E, EmptyGuidClearsTheHeaderAgain) {
    Override([](const ReceivedRequest& r) {
        taf::WupPacket in = Decoded(r);
        KOVA::LiveLaunchRsp rsp;  // empty guid
        rsp.sClientIp = "1.2.3.4";
        Reply reply;
        reply.body = taf::WupPacket::encodeReply(in.ServantName, in.FuncName, in.iSeq, 0, rsp);
        return reply;
    });
    Init();
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(1));
    Override(nullptr);
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(2));
    Override([](const ReceivedRequest& r) {
        taf::WupPacket in = Decoded(r);
        KOVA::LiveLaunchRsp rsp;
        Reply reply;
        reply.body = taf::WupPacket::encodeReply(in.ServantName, in.FuncName, in.iSeq, 0, rsp);
        return reply;
    });
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(3));
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(4));

    auto received = server_.Received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_FALSE(HasHeader(received[1], "Kv-Guid"));
    EXPECT_TRUE(HasHeader(received[2], "Kv-Guid"));
    EXPECT_FALSE(HasHeader(received[3], "Kv-Guid"));
    ASSERT_EQ(callback_.launches.size(), 4u);
    EXPECT_EQ(callback_.launches[0].guid, "");
    EXPECT_EQ(callback_.launches[1].guid.size(), 32u);
    EXPECT_EQ(callback_.launches[3].guid, "");
    EXPECT_EQ(callback_.launches[0].ip, "1.2.3.4");
    EXPECT_EQ(client_->currentLaunchGuid(), "");
}

// Each flow's request goes to its servant and function at the gateway's URL,
// under its own request type, and carries what the flow puts into it.
TEST_F(ClientE2E, RequestsCarryWhatEachFlowPutsIntoThem) {
    SetGateway(server_.Url("/gw/post"));
    Init();
    client_->doLaunch();

    VpListParams vp;
    vp.myUid = 11;
    vp.sid = 22;
    vp.streamName = "abc";
    vp.streamNameLen = 2;  // "ab"
    client_->requestKovaVpList(vp);
    vp.streamNameLen = 0;  // no name at all
    client_->requestKovaVpList(vp);

    velmoraP2P(client_)->reqAudienceP2PVPList("s", 2000000, 5);

    MetricDimensionItem dims[2] = {{"a", "1"}, {"b", "2"}};
    MetricFieldItem fields[1] = {{"fps", 59.94}};
    client_->reportDetailV2(9, "m", dims, 2, fields, 1);
    ASSERT_TRUE(callback_.waitCompletions(5));
    auto received = server_.Received();
    ASSERT_EQ(received.size(), 5u);

    const struct {
        const char* servant;
        const char* function;
        const char* requestType;
    } targets[] = {
        {"bootstrap", "doLaunch", "KOVA.LiveLaunchReq"},
        {"mediagateway", "GetInfoFromVG", "KOVA.GetInfoFromVGReq"},
        {"mediagateway", "GetInfoFromVG", "KOVA.GetInfoFromVGReq"},
        {"mediagateway", "getInfoFromCdnVG", "KOVA.GetInfoFromCdnVGReq"},
        {"telemetry", "reportDetailV2", "KOVA.MetricDetailSet"},
    };
    for (size_t i = 0; i < std::size(targets); ++i) {
        SCOPED_TRACE(targets[i].function);
        EXPECT_EQ(received[i].requestLine, "POST /gw/post HTTP/1.1");
        const taf::WupPacket packet = Decoded(received[i]);
        EXPECT_EQ(packet.ServantName, targets[i].servant);
        EXPECT_EQ(packet.FuncName, targets[i].function);
        ASSERT_EQ(packet.mData.count("tReq"), 1u);
        EXPECT_EQ(packet.mData.at("tReq").count(targets[i].requestType), 1u);
    }

    KOVA::LiveLaunchReq launch;
    Decoded(received[0]).get("tReq", launch);
    EXPECT_EQ(launch.tClient.iField0, 1);
    EXPECT_EQ(launch.tClient.tApp.sMachineId, client_->machineIdText());
    EXPECT_FALSE(client_->machineIdText().empty());

    // The two proxy-list flows fill the same fields, each with its own
    // numbers and its own inner message.
    const struct {
        const char* flow;
        int64_t uid;
        int32_t field1;
        int64_t field3;
        int32_t field4;
        int32_t field5;
        int64_t field7;
        int64_t sid;
        std::vector<std::string> streamNames;
        uint32_t innerUri;
    } proxyLists[] = {
        {"video",
         11,
         1001,
         1003,
         1004,
         1005,
         1006,
         22,
         {"ab"},
         tafNetMod::kUriAudienceProxyListReq},
        {"video, no name",
         11,
         1001,
         1003,
         1004,
         1005,
         1006,
         22,
         {},
         tafNetMod::kUriAudienceProxyListReq},
        {"P2P", 5, 0, 203, 204, 205, 206, 0, {}, tafNetMod::kUriCdnProxyListReq},
    };
    std::vector<KOVA::VGReqFields> sent;
    for (size_t i = 1; i <= 2; ++i) {
        KOVA::GetInfoFromVGReq video;
        Decoded(received[i]).get("tReq", video);
        sent.push_back(video);
    }
    KOVA::GetInfoFromCdnVGReq p2p;
    Decoded(received[3]).get("tReq", p2p);
    sent.push_back(p2p);
    for (size_t i = 0; i < std::size(proxyLists); ++i) {
        const auto& want = proxyLists[i];
        const KOVA::VGReqFields& got = sent[i];
        SCOPED_TRACE(want.flow);
        EXPECT_EQ(got.lUid, want.uid);
        EXPECT_EQ(got.iField1, want.field1);
        EXPECT_EQ(got.lField3, want.field3);
        EXPECT_EQ(got.iField4, want.field4);
        EXPECT_EQ(got.iField5, want.field5);
        EXPECT_EQ(got.lField7, want.field7);
        EXPECT_EQ(got.lField9, want.sid);
        EXPECT_EQ(got.sProtoName, "zq");
        EXPECT_EQ(got.vStreamName, want.streamNames);
        EXPECT_EQ(tafNetMod::FrameUri(std::string_view(got.sMsg.data(), got.sMsg.size())),
                  want.innerUri);
    }
    tafNetMod::PCDNGetProxyListReq inner;
    uint16_t resultCode = 0;
    tafNetMod::UnpackMessage(std::string_view(sent[2].sMsg.data(), sent[2].sMsg.size()), inner,
                             resultCode);
    EXPECT_EQ(resultCode, 200);
    ASSERT_EQ(inner.cdnGroups.size(), 1u);
    EXPECT_EQ(inner.cdnGroups[0].name, "s");
    EXPECT_EQ(inner.cdnGroups[0].code, 420);
    EXPECT_EQ(inner.fixedId, 0u);

    KOVA::MetricDetailSet metric;
    Decoded(received[4]).get("tReq", metric);
    EXPECT_EQ(metric.tUser.lUid, 9);
    EXPECT_EQ(metric.tUser.sUserAgent, "pc_exe&office");
    ASSERT_EQ(metric.vDetail.size(), 1u);
    const KOVA::MetricDetail& d = metric.vDetail[0];
    EXPECT_EQ(d.sMetricName, "m");
    ASSERT_EQ(d.vDimension.size(), 2u);
    EXPECT_EQ(d.vDimension[0].sName, "a");
    EXPECT_EQ(d.vDimension[0].sValue, "1");
    EXPECT_EQ(d.vDimension[1].sName, "b");
    EXPECT_EQ(d.vDimension[1].sValue, "2");
    ASSERT_EQ(d.vField.size(), 1u);
    EXPECT_EQ(d.vField[0].sName, "fps");
    EXPECT_EQ(d.vField[0].dValue, 59.94);
}

// The text-typed slots and their std::string twins, given the same values,
// send the same bytes with the same headers. Each pair is sent with the same
// request id and the tick count fixed.
TEST_F(ClientE2E, TextSlotsSendTheBytesOfTheirStdStringTwins) {
    struct FixedTick {
        FixedTick() {
            common::set_tick_source_for_testing([] { return uint32_t{0x12345678}; });
        }
        ~FixedTick() { common::set_tick_source_for_testing(nullptr); }
    } fixedTick;
    Init();
    IVelmoraText* text = velmoraText(client_);

    const std::string odd("t\0w\xc3\xa9\xff", 6);  // a NUL inside, UTF-8, a stray byte
    VpListRecord audience;
    audience.is265 = true;
    audience.appId = 66;
    audience.codeRate = 2000;
    audience.myUid = 11;
    audience.sid = 22;
    audience.imsi = 33;
    audience.useCase = 3;
    audience.streamName = "abc";
    audience.streamNameLen = 2;
    VpListRecord noName = audience;
    noName.streamName = nullptr;
    noName.streamNameLen = 0;
    VpListRecord presenter = audience;
    presenter.isAnchor = true;
    presenter.liveFlag = true;
    presenter.useCase = 0;
    presenter.presenterClientType = 7;
    presenter.presenterText1 = odd.data();
    presenter.presenterText1Len = static_cast<uint32_t>(odd.size());
    presenter.presenterText2 = "second";
    presenter.presenterText2Len = 6;
    VpListRecord presenterNoTexts = presenter;
    presenterNoTexts.useCase = 1;
    presenterNoTexts.presenterText1 = nullptr;
    presenterNoTexts.presenterText1Len = 0;
    presenterNoTexts.presenterText2Len = 0;  // a pointer with length 0: the empty text

    const VpListRecord* records[] = {&audience, &noName, &presenter, &presenterNoTexts};
    for (const VpListRecord* r : records) {
        VpListParams p;
        p.is265 = r->is265;
        p.isAnchor = r->isAnchor;
        p.liveFlag = r->liveFlag;
        p.appId = r->appId;
        p.codeRate = r->codeRate;
        p.myUid = r->myUid;
        p.sid = r->sid;
        p.imsi = r->imsi;
        p.useCase = r->useCase;
        p.streamName = r->streamName;
        p.streamNameLen = r->streamNameLen;
        p.presenterClientType = r->presenterClientType;
        p.presenterText1.assign(r->presenterText1 ? r->presenterText1 : "", r->presenterText1Len);
        p.presenterText2.assign(r->presenterText2 ? r->presenterText2 : "", r->presenterText2Len);
        client_->setRequestSeqForTesting(0);
        client_->requestKovaVpList(p);
        client_->setRequestSeqForTesting(0);
        text->requestKovaVpListRecord(r);
    }
    const struct {
        const char* name;
        uint32_t length;
        uint32_t rate;
        uint64_t uid;
    } p2p[] = {
        {"stream-x", 8, 2000000, 5},
        {nullptr, 0, 10000000, 6},  // the empty name
        {odd.data(), static_cast<uint32_t>(odd.size()), 2000, UINT64_MAX},
    };
    for (const auto& c : p2p) {
        client_->setRequestSeqForTesting(0);
        client_->reqAudienceP2PVPList(std::string(c.name ? c.name : "", c.length), c.rate, c.uid);
        client_->setRequestSeqForTesting(0);
        text->reqAudienceP2PVPListText(c.name, c.length, c.rate, c.uid);
    }

    const size_t pairs = std::size(records) + std::size(p2p);
    ASSERT_TRUE(callback_.waitCompletions(2 * pairs));
    EXPECT_EQ(callback_.completions, std::vector<bool>(2 * pairs, true));
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 2 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[2 * i + 1].headerLines, received[2 * i].headerLines);
        EXPECT_EQ(velmora::testing::ToHex(received[2 * i + 1].body),
                  velmora::testing::ToHex(received[2 * i].body));
    }
    // What went out is what was asked for, not merely the same twice.
    KOVA::GetInfoFromVGReq presenterSent;
    Decoded(received[4]).get("tReq", presenterSent);
    tafNetMod::PPresenterGetProxyListReq inner;
    uint16_t resultCode = 0;
    tafNetMod::UnpackMessage(std::string_view(presenterSent.sMsg.data(), presenterSent.sMsg.size()),
                             inner, resultCode);
    EXPECT_EQ(inner.text1, odd);
    EXPECT_EQ(inner.text2, "second");
    EXPECT_EQ(inner.sendTime, 0x12345678u);
}

// A text-typed request whose arguments cannot be taken sends nothing: an err
// line names the reason, and it completes as failed in its turn, between the
// requests made before and after it. Texts the inner request cannot carry
// (over 65535 bytes) are refused alike, through either kind of slot.
TEST_F(ClientE2E, RefusedRequestsCompleteInTurnAndSendNothing) {
    Init();
    IVelmoraText* text = velmoraText(client_);
    const char abc[] = "abc";  // never read past: the lengths below are refused first
    const std::string max(kVelmoraMaxTextBytes, 'x');
    const std::string innerTooLong = "a text is over the inner request's 65535 bytes";

    VpListRecord nullName;
    nullName.streamNameLen = 3;
    VpListRecord nullText1;
    nullText1.isAnchor = true;
    nullText1.presenterText1Len = 1;
    VpListRecord longText2;
    longText2.presenterText2 = abc;
    longText2.presenterText2Len = kVelmoraMaxTextBytes + 1;
    VpListRecord longName;
    longName.streamName = abc;
    longName.streamNameLen = UINT32_MAX;
    VpListRecord maxText1;
    maxText1.isAnchor = true;
    maxText1.presenterText1 = max.data();
    maxText1.presenterText1Len = kVelmoraMaxTextBytes;

    const struct {
        std::string operation;
        std::string why;
        std::function<void()> call;
    } refused[] = {
        {"requestKovaVpListRecord", "the record is null",
         [&] { text->requestKovaVpListRecord(nullptr); }},
        {"requestKovaVpListRecord", "streamName is null with length 3",
         [&] { text->requestKovaVpListRecord(&nullName); }},
        {"requestKovaVpListRecord", "presenterText1 is null with length 1",
         [&] { text->requestKovaVpListRecord(&nullText1); }},
        {"requestKovaVpListRecord", "presenterText2 length 1048577 is over 1048576 bytes",
         [&] { text->requestKovaVpListRecord(&longText2); }},
        {"requestKovaVpListRecord", "streamName length 4294967295 is over 1048576 bytes",
         [&] { text->requestKovaVpListRecord(&longName); }},
        {"requestKovaVpList", innerTooLong, [&] { text->requestKovaVpListRecord(&maxText1); }},
        {"reqAudienceP2PVPListText", "streamName is null with length 5",
         [&] { text->reqAudienceP2PVPListText(nullptr, 5, 2000000, 1); }},
        {"reqAudienceP2PVPListText", "streamName length 1048577 is over 1048576 bytes",
         [&] { text->reqAudienceP2PVPListText(abc, kVelmoraMaxTextBytes + 1, 2000000, 1); }},
        {"reqAudienceP2PVPList", innerTooLong,
         [&] { client_->reqAudienceP2PVPList(std::string(65536, 's'), 2000000, 1); }},
    };

    client_->reportDetailV2(1, "before", nullptr, 0, nullptr, 0);
    for (const auto& r : refused) r.call();
    client_->reportDetailV2(1, "after", nullptr, 0, nullptr, 0);
    const size_t total = std::size(refused) + 2;
    ASSERT_TRUE(callback_.waitCompletions(total));
    client_->release();
    client_ = nullptr;

    std::vector<bool> expected(total, false);
    expected.front() = expected.back() = true;
    EXPECT_EQ(callback_.completions, expected);
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 2u);
    KOVA::MetricDetailSet after;
    Decoded(received[1]).get("tReq", after);
    ASSERT_EQ(after.vDetail.size(), 1u);
    EXPECT_EQ(after.vDetail[0].sMetricName, "after");

    const std::string log = Log();
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_NE(log.find("err CVelmoraImpl::" + r.operation + " refused, nothing sent: " + r.why +
                           "\r\n"),
                  std::string::npos);
        EXPECT_NE(log.find(" ,reason:refused, " + r.why + "\r\n"), std::string::npos);
    }
}

// The machine id is derived off the host's thread, which makes the client
// and calls init without reading the machine; the launch carries the id the
// sources give, derived as before.
TEST_F(ClientE2E, TheMachineIdIsDerivedOffTheHostThread) {
    std::mutex mutex;
    std::set<uint32_t> sourceThreads;
    auto source = [&](std::string value) {
        return [&, value] {
            std::lock_guard<std::mutex> lock(mutex);
            sourceThreads.insert(common::current_thread_id());
            return value;
        };
    };
    identity::IdentitySources sources;
    sources.cpuIdString = source("0f12178bfbff");
    sources.macAddressString = [&](bool) { return source("03001A2B3C4D5E")(); };
    sources.wmiString = source("");
    sources.diskSerialString = source("XksiD21B");
    sources.firmwareString = source("08/15/12");
    sources.newRandomGuid = [](uint8_t*) { return false; };
    sources.roamingFolder = [](std::string&) { return false; };  // no identity cache file
    identity::setIdentitySourcesForTesting(&sources);
    identity::resetMachineIdForTesting();
    struct Restore {
        ~Restore() {
            identity::setIdentitySourcesForTesting(nullptr);
            identity::resetMachineIdForTesting();
        }
    } restore;

    client_->release();
    client_ = new CVelmoraImpl();
    client_->setCallback(&callback_);
    Init();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(sourceThreads.count(common::current_thread_id()), 0u);
    }
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(1));

    // Processor, adapter, disk and firmware values: the hardware hash.
    std::string expected;
    const std::string fingerprint = "0f12178bfbff03001A2B3C4D5EXksiD21B08/15/12";
    ASSERT_TRUE(identity::md5Hex(fingerprint.data(), fingerprint.size(), expected));
    const auto received = server_.Received();
    ASSERT_EQ(received.size(), 1u);
    KOVA::LiveLaunchReq launch;
    Decoded(received[0]).get("tReq", launch);
    EXPECT_EQ(launch.tClient.tApp.sMachineId, expected);
    EXPECT_EQ(client_->machineIdText(), expected);
    // All on one thread, and not the host's.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(sourceThreads.size(), 1u);
    EXPECT_EQ(sourceThreads.count(common::current_thread_id()), 0u);
}

// A launch sent at once waits for the machine id; the connection is opened
// meanwhile, and the launch goes on it once the id is there.
TEST_F(ClientE2E, TheConnectionIsOpenedWhileTheLaunchWaitsForTheMachineId) {
    std::mutex mutex;
    std::condition_variable changed;
    bool hardwareRead = false;  // until set, the processor's value does not come
    identity::IdentitySources sources;
    sources.cpuIdString = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return hardwareRead; });
        return std::string("0f12178bfbff");
    };
    sources.macAddressString = [](bool) { return std::string("03001A2B3C4D5E"); };
    sources.wmiString = [] { return std::string(); };
    sources.diskSerialString = [] { return std::string("XksiD21B"); };
    sources.firmwareString = [] { return std::string(); };
    sources.newRandomGuid = [](uint8_t*) { return false; };
    sources.roamingFolder = [](std::string&) { return false; };
    identity::setIdentitySourcesForTesting(&sources);
    identity::resetMachineIdForTesting();
    struct Restore {
        ~Restore() {
            identity::setIdentitySourcesForTesting(nullptr);
            identity::resetMachineIdForTesting();
        }
    } restore;
    auto readHardware = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        hardwareRead = true;
        changed.notify_all();
    };

    LoopbackServer server;
    server.SetKeepAlive(true);
    server.SetResponder([&](const ReceivedRequest& r) { return Answer(r); });
    SetGateway(server.Url(""));
    client_->release();
    client_ = new CVelmoraImpl();
    client_->setCallback(&callback_);
    Init();
    client_->doLaunch();
    for (int i = 0; i < 6000 && server.OptionsConnections().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    readHardware();
    ASSERT_TRUE(callback_.waitCompletions(1));
    client_->release();
    client_ = nullptr;
    EXPECT_EQ(callback_.completions, std::vector<bool>{true});
    EXPECT_EQ(server.OptionsConnections(), std::vector<size_t>{1});
    ASSERT_EQ(server.Received().size(), 1u);
    EXPECT_EQ(server.Received()[0].connection, 1u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    std::string expected;
    const std::string fingerprint = "0f12178bfbff03001A2B3C4D5EXksiD21B";
    ASSERT_TRUE(identity::md5Hex(fingerprint.data(), fingerprint.size(), expected));
    KOVA::LiveLaunchReq launch;
    Decoded(server.Received()[0]).get("tReq", launch);
    EXPECT_EQ(launch.tClient.tApp.sMachineId, expected);
}

// After 4294967294 the ids start again at 1: 0 is never an id, so that a
// host can tell a request from none.
TEST_F(ClientE2E, RequestIdsWrapAfter4294967294ToOne) {
    Init();
    client_->setRequestSeqForTesting(4294967293u);
    EXPECT_EQ(client_->reportDetailV2Id(1, "a", nullptr, 0, nullptr, 0), 4294967294u);
    EXPECT_EQ(client_->reportDetailV2Id(1, "b", nullptr, 0, nullptr, 0), 1u);
    EXPECT_EQ(client_->reportDetailV2Id(1, "c", nullptr, 0, nullptr, 0), 2u);
    ASSERT_TRUE(callback_.waitCompletions(3));
    auto received = server_.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(static_cast<uint32_t>(Decoded(received[0]).iSeq), 4294967294u);
    EXPECT_EQ(Decoded(received[1]).iSeq, 1);
    EXPECT_EQ(Decoded(received[2]).iSeq, 2);
}

TEST_F(ClientE2E, ServerErrorCompletesAsFailureWithoutLaunchResult) {
    Override([](const ReceivedRequest&) {
        Reply r;
        r.status = 500;
        r.reason = "Internal Server Error";
        r.body = "boom";
        return r;
    });
    Init();
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(1));
    client_->release();
    client_ = nullptr;
    EXPECT_EQ(callback_.completions, std::vector<bool>{false});
    EXPECT_TRUE(callback_.launches.empty());
    EXPECT_NE(Log().find("err  http req failed url "), std::string::npos) << Log();
}

TEST_F(ClientE2E, LargeProxyListReplyArrivesIntactAcrossChunks) {
    GatewayConfig config;
    GatewayStream s{"big", 5, {}};
    for (int i = 0; i < 1200; ++i)
        s.proxies.push_back(
            {"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), {80, 443}});
    config.streams.push_back(s);
    service_ = GatewayService(config);
    std::string sent;
    Override([&](const ReceivedRequest& r) {
        GatewayReply g = service_.handle(r.body, "127.0.0.1", "");
        sent = g.body;
        Reply reply;
        reply.body = g.body;
        return reply;
    });
    Init();
    VpListParams p;
    p.myUid = 99;
    p.streamName = "big";
    p.streamNameLen = 3;
    client_->requestKovaVpList(p);
    ASSERT_TRUE(callback_.waitCompletions(1));
    client_->release();
    client_ = nullptr;

    std::lock_guard<std::mutex> lock(overrideMutex_);
    ASSERT_GT(sent.size(), 20000u);
    ASSERT_EQ(callback_.proxyLists.size(), 1u);
    EXPECT_EQ(callback_.proxyLists[0].body, sent);
    EXPECT_EQ(callback_.proxyLists[0].respId, 1);
    EXPECT_FALSE(callback_.proxyLists[0].isPresenter);
    // Each chunk is still logged on its own.
    std::string log = Log();
    size_t chunks = 0;
    for (size_t at = log.find("OnHttpReqReceive buf len:"); at != std::string::npos;
         at = log.find("OnHttpReqReceive buf len:", at + 1))
        ++chunks;
    EXPECT_GE(chunks, 3u) << log;
    EXPECT_NE(log.find("CVelmoraImpl::onGetKovaVpListRes respId:1, uid:99"), std::string::npos);
}

TEST_F(ClientE2E, ReplyIsRoutedByItsOwnFunctionName) {
    // The gateway answers a metric report with a launch reply: the launch
    // handler takes it.
    Override([](const ReceivedRequest& r) {
        taf::WupPacket in = Decoded(r);
        KOVA::LiveLaunchRsp rsp;
        rsp.sGuid = "g1";
        rsp.iTime = 7;
        rsp.sClientIp = "1.2.3.4";
        Reply reply;
        reply.body = taf::WupPacket::encodeReply("bootstrap", "doLaunch", in.iSeq, 0, rsp);
        return reply;
    });
    Init();
    client_->reportDetailV2(1, "m", nullptr, 0, nullptr, 0);
    ASSERT_TRUE(callback_.waitCompletions(1));
    ASSERT_EQ(callback_.launches.size(), 1u);
    EXPECT_EQ(callback_.launches[0].guid, "g1");
    EXPECT_EQ(callback_.launches[0].time, 7);
    EXPECT_EQ(callback_.launches[0].ip, "1.2.3.4");
    EXPECT_EQ(client_->currentLaunchGuid(), "g1");
}

// The launch reply's guid is the gateway's text: one that could end the
// Kv-Guid line is still kept and reported to the host, but the header is
// left out of later requests (with an err line), so that nothing of it can
// add headers or cut a request's body short.
TEST_F(ClientE2E, AGuidThatCouldEndItsHeaderLineIsNotSent) {
    const struct {
        std::string guid;
        const char* fault;  // null: sent as it is
    } cases[] = {
        {"g1\r\nX-Injected: 1\r\nContent-Length: 0",
         "its value holds a carriage return (0x0d) at byte 2"},
        {"g1\nX-Injected: 1", "its value holds a line feed (0x0a) at byte 2"},
        {"g1\rX-Injected: 1", "its value holds a carriage return (0x0d) at byte 2"},
        {std::string("g1\0X-Injected: 1", 17), "its value holds a NUL (0x00) at byte 2"},
        {"g1-clean", nullptr},
    };
    std::string guid;
    Override([&](const ReceivedRequest& r) {
        Reply reply;
        taf::WupPacket in;
        try {
            in.decodePacket(r.body.data(), r.body.size());
        } catch (const std::exception&) {
            reply.status = 400;  // a body cut off its request, read as one of its own
            return reply;
        }
        if (in.FuncName != "doLaunch") {
            reply.body = service_.handle(r.body, "127.0.0.1", "").body;
            return reply;
        }
        KOVA::LiveLaunchRsp rsp;
        rsp.sGuid = guid;
        reply.body = taf::WupPacket::encodeReply(in.ServantName, in.FuncName, in.iSeq, 0, rsp);
        return reply;
    });
    Init();
    size_t completions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "clean");
        guid = c.guid;
        const size_t before = server_.Received().size();
        client_->doLaunch();
        ASSERT_TRUE(callback_.waitCompletions(++completions));
        // Built once the guid is known: it carries it, or leaves it out.
        velmoraP2P(client_)->reqAudienceP2PVPList("s", 2000000, 5);
        ASSERT_TRUE(callback_.waitCompletions(++completions));
        EXPECT_EQ(callback_.launches.back().guid, c.guid);
        EXPECT_EQ(client_->currentLaunchGuid(), c.guid);
        const auto received = server_.Received();
        // Two requests, no more: the P2P request's body was not left on the
        // connection to be read as a third.
        ASSERT_EQ(received.size(), before + 2);
        const ReceivedRequest& p2p = received.back();
        EXPECT_FALSE(HasHeader(p2p, "X-Injected"));
        EXPECT_EQ(Decoded(p2p).FuncName, "getInfoFromCdnVG");
        if (c.fault)
            EXPECT_FALSE(HasHeader(p2p, "Kv-Guid"));
        else
            EXPECT_EQ(HeaderValue(p2p, "Kv-Guid"), c.guid);
    }
    client_->release();  // the log is complete once the client is gone
    client_ = nullptr;
    EXPECT_EQ(callback_.completions, std::vector<bool>(completions, true));
    const std::string log = Log();
    for (const auto& c : cases) {
        if (c.fault == nullptr) continue;
        EXPECT_NE(log.find("err CVelmoraImpl::_sendUrlRequest header Kv-Guid left out: " +
                           std::string(c.fault) + "\r\n"),
                  std::string::npos)
            << c.fault;
    }
}

TEST_F(ClientE2E, ShortAndUndecodableRepliesReachNoHandler) {
    Override([](const ReceivedRequest&) {
        Reply r;
        r.body = "abc";
        return r;
    });
    Init();
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(1));
    Override([](const ReceivedRequest&) {
        Reply r;
        r.body = std::string(100, 'x');
        r.announcedLength = 200;  // the connection closes short
        return r;
    });
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(2));
    client_->release();
    client_ = nullptr;
    EXPECT_EQ(callback_.completions, (std::vector<bool>{true, false}));
    EXPECT_TRUE(callback_.launches.empty());
    EXPECT_NE(Log().find("err decodePacket error! packet length too short"), std::string::npos);
}

// A request whose building throws (here the encoder's error for a text past
// kJceMaxStringLength, as metric name) is logged, never sent, and completes as
// failed in its turn; nothing of it reaches the host as an exception.
TEST_F(ClientE2E, ARequestThatCannotBeMadeFailsInItsTurn) {
    Init();
    const std::string tooLong(taf::kJceMaxStringLength + 1, 'm');
    client_->doLaunch();
    client_->reportDetailV2(1, tooLong.c_str(), nullptr, 0, nullptr, 0);
    client_->doLaunch();
    ASSERT_TRUE(callback_.waitCompletions(3));
    client_->release();
    client_ = nullptr;
    EXPECT_EQ(callback_.completions, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(server_.Received().size(), 2u);
    const std::string log = Log();
    EXPECT_NE(log.find("err CVelmoraImpl::reportDetailV2 failed: invalid string size, tag: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" ,reason:refused, the request could not be made\r\n"), std::string::npos)
        << log;
}

// One client against one gateway URL: three requests, then release once
// `ready` holds. Returns how long release took.
std::chrono::steady_clock::duration RunAndRelease(const fs::path& dir, const std::string& url,
                                                  RecordingCallback& callback,
                                                  const std::function<bool()>& ready) {
    common::set_environment_variable("VELMORA_GATEWAY_URL", url);
    auto* client = new CVelmoraImpl();
    client->setCallback(&callback);
    ::testing::internal::CaptureStdout();
    client->init(dir.string().c_str());
    ::testing::internal::GetCapturedStdout();
    client->doLaunch();
    client->reportDetailV2(1, "a", nullptr, 0, nullptr, 0);
    client->reportDetailV2(2, "b", nullptr, 0, nullptr, 0);
    for (int i = 0; i < 6000 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ready());
    const auto start = std::chrono::steady_clock::now();
    client->release();
    return std::chrono::steady_clock::now() - start;
}

// release() returns in seconds whatever the gateway does; the request in
// flight completes as failed, and the ones not started are dropped.
TEST_F(ClientE2E, ReleaseReturnsPromptlyWhateverTheGatewayDoes) {
    struct Case {
        const char* name;
        Reply reply;
        bool https;           // an https URL to this plain server
        size_t completions;   // when to release
        const char* logText;  // in the failure line
    };
    Reply slow = Reply::WithBody("late");
    slow.delayMs = 60000;
    Reply stalled = Reply::WithBody(std::string(3000, 's'));
    stalled.holdAfter = 100;
    Reply reset = Reply::WithBody(std::string(50000, 'r'));
    reset.closeAfter = 10000;
    reset.reset = true;
    const std::vector<Case> cases = {
        {"silent", Reply::Silent(), false, 0, "HttpEndRequest fail, last error is 12017"},
        {"answers in a minute", slow, false, 0, "HttpEndRequest fail, last error is 12017"},
        {"stalls in the body", stalled, false, 0, " http req failed url "},
        {"resets", reset, false, 3, " http req failed url "},
        {"plain server behind https", Reply::Silent(), true, 0,
         "HttpSendRequestEx fail, last error is 12017"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetDefaultReply(c.reply);
        const std::string url =
            c.https ? "https://127.0.0.1:" + std::to_string(server.port()) : server.Url("");
        RecordingCallback callback;
        const fs::path dir = dir_ / std::to_string(&c - cases.data());
        fs::create_directories(dir);
        // Over TLS the request in flight is known by its connection only:
        // no warm-up (that is, no kept connection) opens another.
        common::set_environment_variable("VELMORA_KEEP_ALIVE", c.https ? "0" : "");
        const auto took = RunAndRelease(dir, url, callback, [&] {
            // The request in flight: on the server (the TLS case never
            // gets that far), so that release finds it sent.
            if (c.completions == 0 && c.https) return server.ConnectionCount() >= 1;
            if (c.completions == 0) return server.Received().size() >= 1;
            std::lock_guard<std::mutex> lock(callback.mutex);
            return callback.completions.size() >= c.completions;
        });
        EXPECT_LT(took, std::chrono::seconds(20));
        std::lock_guard<std::mutex> lock(callback.mutex);
        EXPECT_EQ(callback.completions, std::vector<bool>(c.completions == 0 ? 1 : 3, false));
        EXPECT_EQ(server.Received().size(), c.https ? 0u : c.completions == 0 ? 1u : 3u);
        const std::string log = ReadFile(dir / "httpVelmora.log");
        EXPECT_NE(log.find(c.logText), std::string::npos) << log;
        server.Stop();
    }
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "");
}

// Against real TLS gateways (tls_gateways.sh): a trusted certificate serves
// the whole exchange; any other ends every request as failed with its
// WinInet error number, and nothing is sent in clear text.
TEST_F(ClientE2E, TlsGatewaysAgainstCompletionsAndRelease) {
    if (velmora::testing::UnderWine())
        GTEST_SKIP() << "Wine's certificate check fails every test certificate (12057: revocation "
                        "cannot be checked offline), so trust cannot be shown under Wine";
    const auto gateways = velmora::testing::TlsGateways::FromEnvironment();
    if (!gateways) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
    velmora::testing::ScopedTrustedCa trust(gateways->caFile);
    if (!trust.declined().empty()) GTEST_SKIP() << trust.declined();
    ASSERT_EQ(trust.error(), "");
    common::set_environment_variable("VELMORA_CA_FILE", gateways->caFile);
    struct Case {
        const char* name;
        std::string url;
        bool success;
        const char* logText;
    };
    const std::string plainPort = gateways->plain.substr(gateways->plain.rfind(':'));
    const std::vector<Case> cases = {
        {"trusted", gateways->trusted, true, " http req success url:https://"},
        {"unknown CA", gateways->untrusted, false, "HttpSendRequestEx fail, last error is 12045"},
        {"other name", gateways->wrongName, false, "HttpSendRequestEx fail, last error is 12038"},
        {"plain server", "https://127.0.0.1" + plainPort, false, "HttpSendRequestEx fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback callback;
        const fs::path dir = dir_ / std::to_string(&c - cases.data());
        fs::create_directories(dir);
        const size_t recorded = ReadFile(gateways->trustedRecord).size();
        const auto took = RunAndRelease(dir, c.url, callback, [&] {
            std::lock_guard<std::mutex> lock(callback.mutex);
            return callback.completions.size() >= 3;
        });
        // The three went over one connection, and one TLS handshake.
        if (c.success) {
            const std::vector<uint64_t> connections =
                RecordedConnections(gateways->trustedRecord, recorded);
            ASSERT_EQ(connections.size(), 3u);
            EXPECT_EQ(connections, std::vector<uint64_t>(3, connections[0]));
        }
        EXPECT_LT(took, std::chrono::seconds(20));
        std::lock_guard<std::mutex> lock(callback.mutex);
        EXPECT_EQ(callback.completions, std::vector<bool>(3, c.success));
        EXPECT_EQ(callback.launches.size(), c.success ? 1u : 0u);
        if (c.success) {
            EXPECT_EQ(callback.launches[0].guid.size(), 32u);
        }
        const std::string log = ReadFile(dir / "httpVelmora.log");
        EXPECT_NE(log.find(c.logText), std::string::npos) << log;
    }
    common::set_environment_variable("VELMORA_CA_FILE", "");
}

// Against the local gateway of tls_gateways.sh (the plain one closes a kept
// connection after one idle second): a client's requests share one
// connection, which the gateway counts; with VELMORA_KEEP_ALIVE=0 each has one
// of its own; a connection that the gateway closed while idle fails nothing,
// the next request goes on a fresh one. An unknown value is logged and
// keeps connections.
TEST_F(ClientE2E, TheGatewayCountsKeptAndFreshConnections) {
    const auto gateways = velmora::testing::TlsGateways::FromEnvironment();
    if (!gateways) GTEST_SKIP() << "needs the gateways of network/testing/tls_gateways.sh";
    struct Case {
        const char* name;
        const char* keepAlive;  // VELMORA_KEEP_ALIVE
        bool idle;              // past the gateway's idle time-out after two requests
        size_t connections;
    };
    const std::vector<Case> cases = {
        {"kept", "", false, 1},
        {"kept, 1", "1", false, 1},
        {"fresh", "0", false, 4},
        {"kept, closed while idle", "", true, 2},
        {"unknown value", "yes", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common::set_environment_variable("VELMORA_GATEWAY_URL", gateways->plain);
        common::set_environment_variable("VELMORA_KEEP_ALIVE", c.keepAlive);
        const fs::path dir = dir_ / std::to_string(&c - cases.data());
        fs::create_directories(dir);
        const size_t recorded = ReadFile(gateways->plainRecord).size();
        RecordingCallback callback;
        auto* client = new CVelmoraImpl();
        client->setCallback(&callback);
        ::testing::internal::CaptureStdout();
        client->init(dir.string().c_str());
        ::testing::internal::GetCapturedStdout();
        client->doLaunch();
        client->reportDetailV2(1, "a", nullptr, 0, nullptr, 0);
        ASSERT_TRUE(callback.waitCompletions(2));
        if (c.idle) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        client->doLaunch();
        client->reportDetailV2(2, "b", nullptr, 0, nullptr, 0);
        ASSERT_TRUE(callback.waitCompletions(4));
        client->release();
        EXPECT_EQ(callback.completions, std::vector<bool>(4, true));
        const std::vector<uint64_t> connections =
            RecordedConnections(gateways->plainRecord, recorded);
        ASSERT_EQ(connections.size(), 4u);
        EXPECT_EQ(std::set<uint64_t>(connections.begin(), connections.end()).size(), c.connections);
        if (c.idle) {
            EXPECT_EQ(connections[0], connections[1]);
            EXPECT_EQ(connections[2], connections[3]);
        }
        const std::string log = ReadFile(dir / "httpVelmora.log");
        EXPECT_EQ(
            log.find("err CVelmoraImpl::init VELMORA_KEEP_ALIVE=yes is not 0 or 1, using 1") !=
                std::string::npos,
            std::string(c.keepAlive) == "yes")
            << log;
    }
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "");
}

// release() closes the kept connection, and returns promptly whether it is
// idle or a request waits on it for an answer that does not come.
TEST_F(ClientE2E, ReleaseWithAKeptConnection) {
    for (bool inFlight : {false, true}) {
        SCOPED_TRACE(inFlight ? "a request in flight" : "idle");
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetResponder([&](const ReceivedRequest& r) {
            if (inFlight && r.body.find("reportDetailV2") != std::string::npos)
                return Reply::Silent();
            return Answer(r);
        });
        RecordingCallback callback;
        const fs::path dir = dir_ / (inFlight ? "in-flight" : "idle");
        fs::create_directories(dir);
        const auto took = RunAndRelease(dir, server.Url(""), callback, [&] {
            std::lock_guard<std::mutex> lock(callback.mutex);
            return inFlight ? callback.completions.size() >= 1 && server.Received().size() >= 2
                            : callback.completions.size() >= 3;
        });
        EXPECT_LT(took, std::chrono::seconds(5));
        std::lock_guard<std::mutex> lock(callback.mutex);
        EXPECT_EQ(callback.completions,
                  inFlight ? (std::vector<bool>{true, false}) : std::vector<bool>(3, true));
        // All on the one kept connection, which the client has closed (the
        // requests came at once after init, so a warm-up they ended may
        // have opened one more, closed too).
        const auto received = server.Received();
        ASSERT_FALSE(received.empty());
        for (const ReceivedRequest& r : received) EXPECT_EQ(r.connection, received[0].connection);
        EXPECT_LE(server.ConnectionCount(), 2u);
        // Wine's WinInet goes on with the I/O of a closed request handle to
        // its own time-out, keeping that socket open meanwhile (Windows
        // cancels it); an idle kept one it closes.
        if (!(inFlight && velmora::testing::UnderWine())) {
            for (int i = 0; i < 500 && server.ClosedCount() < server.ConnectionCount(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(server.ClosedCount(), server.ConnectionCount());
        }
        server.Stop();
    }
}

// The number after `key` in each line of `file` past its first `skip` bytes
// that holds `key`.
std::vector<uint64_t> NumbersAfter(const std::string& file, size_t skip, const std::string& key) {
    std::vector<uint64_t> numbers;
    std::istringstream lines(ReadFile(file).substr(skip));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(key);
        if (at != std::string::npos)
            numbers.push_back(std::strtoull(line.c_str() + at + key.size(), nullptr, 10));
    }
    return numbers;
}

// A client logging into `dir`, initialised, once its worker is through
// with the start-up (the machine id and the warm-up, if any); null when it
// does not get through within a minute.
CVelmoraImpl* InitPrepared(const fs::path& dir, RecordingCallback& callback) {
    fs::create_directories(dir);
    auto* client = new CVelmoraImpl();
    client->setCallback(&callback);
    ::testing::internal::CaptureStdout();
    client->init(dir.string().c_str());
    ::testing::internal::GetCapturedStdout();
    if (client->requestTaskForTesting().WaitPreparedForTesting(60000)) return client;
    client->release();
    return nullptr;
}

// Warm start: init has the worker open the kept connection to the gateway
// (OPTIONS, which the gateway answers), and the first request, made once
// that is through, goes on it: one connection, opened at init. Against the
// in-process server, and against velmora-gateway, plain and over TLS (not
// under Wine, whose certificate check fails every test certificate), whose
// output names the connection of the OPTIONS and whose record the
// launch's. The log says what came of the warm-up in one inf line.
TEST_F(ClientE2E, TheConnectionOpenedAtInitCarriesTheFirstRequest) {
    const auto gateways = velmora::testing::TlsGateways::FromEnvironment();
    std::unique_ptr<velmora::testing::ScopedTrustedCa> trust;
    if (gateways) {
        trust = std::make_unique<velmora::testing::ScopedTrustedCa>(gateways->caFile);
        common::set_environment_variable("VELMORA_CA_FILE", gateways->caFile);
    }
    struct Case {
        const char* name;
        std::string url;
        std::string output, record;  // velmora-gateway's; empty: the in-process server
    };
    std::vector<Case> cases = {{"in-process server", "", "", ""}};
    if (gateways) {
        cases.push_back(
            {"velmora-gateway", gateways->plain, gateways->plainOutput, gateways->plainRecord});
        if (!velmora::testing::UnderWine() && trust->declined().empty())
            cases.push_back({"velmora-gateway over TLS", gateways->trusted, gateways->trustedOutput,
                             gateways->trustedRecord});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetResponder([&](const ReceivedRequest& r) { return Answer(r); });
        const std::string url = c.url.empty() ? server.Url("") : c.url;
        SetGateway(url);
        const size_t printed = c.output.empty() ? 0 : ReadFile(c.output).size();
        const size_t recorded = c.record.empty() ? 0 : ReadFile(c.record).size();
        const fs::path dir = dir_ / std::to_string(&c - cases.data());
        RecordingCallback callback;
        CVelmoraImpl* client = InitPrepared(dir, callback);
        ASSERT_NE(client, nullptr);
        client->doLaunch();
        ASSERT_TRUE(callback.waitCompletions(1));
        client->release();
        EXPECT_EQ(callback.completions, std::vector<bool>{true});
        if (c.output.empty()) {
            EXPECT_EQ(server.OptionsConnections(), std::vector<size_t>{1});
            ASSERT_EQ(server.Received().size(), 1u);
            EXPECT_EQ(server.Received()[0].connection, 1u);
            EXPECT_EQ(server.ConnectionCount(), 1u);
        } else {
            const std::vector<uint64_t> warm =
                NumbersAfter(c.output, printed, "-> 204 (connection ");
            ASSERT_EQ(warm.size(), 1u) << ReadFile(c.output).substr(printed);
            EXPECT_EQ(RecordedConnections(c.record, recorded), warm);
        }
        const std::string log = ReadFile(dir / "httpVelmora.log");
        EXPECT_NE(log.find(" http warm-up url:" + url + " answered 204\r\n"), std::string::npos)
            << log;
    }
    common::set_environment_variable("VELMORA_CA_FILE", "");
}

// What makes no warm connection, and what one costs when it does not work
// out: with VELMORA_KEEP_ALIVE=0 there is none; a gateway that cannot be
// reached at init gives no failure line and no callback (the first request
// reports it, in its turn); one that the gateway closes while it is idle
// (in order or with a reset) costs the first request nothing but a
// connection of its own.
TEST_F(ClientE2E, WhenTheWarmConnectionIsNotThere) {
    struct Case {
        const char* name;
        const char* keepAlive;
        bool unreachable;
        int closedWhileIdle;  // 0: no; 1: in order; 2: reset
        const char* warmUpLog;
        std::vector<bool> completions;
        size_t connections;
    };
    const std::vector<Case> cases = {
        {"VELMORA_KEEP_ALIVE=0", "0", false, 0, nullptr, {true}, 1},
        {"unreachable",
         "",
         true,
         0,
         " no answer: HttpSendRequest fail, last error is 12029\r\n",
         {false},
         0},
        {"closed while idle", "", false, 1, " answered 204\r\n", {true}, 2},
        {"reset while idle", "", false, 2, " answered 204\r\n", {true}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.SetKeepAlive(true);
        server.SetResponder([&](const ReceivedRequest& r) { return Answer(r); });
        const std::string url =
            c.unreachable
                ? "http://127.0.0.1:" + std::to_string(velmora::loopback::UnusedLoopbackPort())
                : server.Url("");
        SetGateway(url);
        common::set_environment_variable("VELMORA_KEEP_ALIVE", c.keepAlive);
        const fs::path dir = dir_ / std::to_string(&c - cases.data());
        RecordingCallback callback;
        CVelmoraImpl* client = InitPrepared(dir, callback);
        ASSERT_NE(client, nullptr);
        {
            std::lock_guard<std::mutex> lock(callback.mutex);
            EXPECT_TRUE(callback.completions.empty());
        }
        if (c.closedWhileIdle != 0) server.CloseIdleConnections(c.closedWhileIdle == 2);
        client->doLaunch();
        ASSERT_TRUE(callback.waitCompletions(1));
        client->release();
        EXPECT_EQ(callback.completions, c.completions);
        EXPECT_EQ(server.OptionsConnections().size(), c.warmUpLog && !c.unreachable ? 1u : 0u);
        EXPECT_EQ(server.ConnectionCount(), c.connections);

        // No err line before the launch's own.
        const std::string log = ReadFile(dir / "httpVelmora.log");
        const size_t launch = log.find("functionName:doLaunch");
        ASSERT_NE(launch, std::string::npos) << log;
        EXPECT_GT(log.find(" err "), launch) << log;
        const std::string warmUp = c.warmUpLog
                                       ? std::string(" http warm-up url:") + url + c.warmUpLog
                                       : std::string("warm-up");
        EXPECT_EQ(log.find(warmUp) != std::string::npos, c.warmUpLog != nullptr) << log;
        const std::string failure =
            " http req failed url " + url + " ,reason:HttpSendRequestEx fail, last error is 12029";
        EXPECT_EQ(log.find(failure) != std::string::npos, c.unreachable) << log;
    }
    common::set_environment_variable("VELMORA_KEEP_ALIVE", "");
}

// A host that frees its callback object once setCallback returns must never
// see it called again: setCallback waits for the call in progress. Under ASan
// a late call is a use after free; under TSan a race on `finished`.
TEST_F(ClientE2E, SetCallbackWaitsForTheCallbackInProgress) {
    struct SlowCallback final : IVelmoraCallback {
        std::atomic<bool> entered{false};
        bool finished = false;
        void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
        void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
        void onRequestCompleted(bool) override {
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            finished = true;
        }
    };
    Init();
    for (int round = 0; round < 3; ++round) {
        auto* slow = new SlowCallback;
        client_->setCallback(slow);
        client_->reportDetailV2(1, "m", nullptr, 0, nullptr, 0);
        for (int i = 0; i < 6000 && !slow->entered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(slow->entered);
        client_->setCallback(nullptr);
        EXPECT_TRUE(slow->finished);
        delete slow;
    }
}

// Swapping callbacks while replies stream in: once setCallback returns, the
// object it replaced gets no call.
TEST_F(ClientE2E, ReplacedCallbackIsNeverCalledAgain) {
    struct Counting final : IVelmoraCallback {
        bool retired = false;  // written by the host once replaced
        std::atomic<int> calls{0}, late{0};
        void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {
            Count();
        }
        void onProxyListResult(int32_t, bool, const char*, uint32_t) override { Count(); }
        void onRequestCompleted(bool) override { Count(); }
        void Count() {
            ++calls;
            if (retired) ++late;
        }
    };
    Init();
    std::vector<std::unique_ptr<Counting>> objects;
    constexpr int kRounds = 20, kEach = 10;
    for (int round = 0; round < kRounds; ++round) {
        objects.push_back(std::make_unique<Counting>());
        client_->setCallback(objects.back().get());
        if (objects.size() > 1) objects[objects.size() - 2]->retired = true;
        for (int i = 0; i < kEach; ++i) client_->doLaunch();
        // Swap again only once this object is being called, amid the replies.
        for (int i = 0; i < 6000 && objects.back()->calls == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client_->setCallback(&callback_);
    objects.back()->retired = true;
    ASSERT_TRUE(server_.WaitForRequests(kRounds * kEach, 120000));
    client_->release();
    client_ = nullptr;
    for (const auto& o : objects) {
        EXPECT_GT(o->calls.load(), 0);
        EXPECT_EQ(o->late.load(), 0);
    }
}

// From inside a callback setCallback must not wait for itself; it takes
// effect for every later call.
TEST_F(ClientE2E, SetCallbackFromInsideACallback) {
    struct Leaving final : IVelmoraCallback {
        CVelmoraImpl* client = nullptr;
        std::atomic<int> completions{0};
        void onLaunchResult(const char*, uint32_t, int32_t, const char*, uint32_t) override {}
        void onProxyListResult(int32_t, bool, const char*, uint32_t) override {}
        void onRequestCompleted(bool) override {
            ++completions;
            client->setCallback(nullptr);
        }
    } leaving;
    leaving.client = client_;
    client_->setCallback(&leaving);
    Init();
    client_->reportDetailV2(1, "a", nullptr, 0, nullptr, 0);
    client_->reportDetailV2(1, "b", nullptr, 0, nullptr, 0);
    ASSERT_TRUE(server_.WaitForRequests(2, 60000));
    for (int i = 0; i < 6000 && Log().find("http req success",
                                           Log().find("http req success") + 1) == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    client_->release();
    client_ = nullptr;
    EXPECT_EQ(leaving.completions.load(), 1);
}

long ResidentBytes() {
#ifdef __linux__
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
#else
    return 0;
#endif
}

// A host that sends faster than a silent gateway answers: 10,000 requests
// wait, every further one is refused without being kept, and each refusal
// completes as failed in its turn once the gateway answers again.
TEST_F(ClientE2E, QueueBoundWithASilentGateway) {
    const char* env = std::getenv("VELMORA_QUEUE_TEST_LIMIT");
    const size_t limit =
        env ? static_cast<size_t>(std::atoi(env)) : tools::network::HttpRequestTask::kMaxWaiting;
    if (env) client_->requestTaskForTesting().SetMaxWaitingForTesting(limit);
    const size_t extra = env ? limit : 100000;
    Reply held;
    held.held = true;
    server_.PushReply(held);
    Init();
    client_->reportDetailV2(1, "first", nullptr, 0, nullptr, 0);
    ASSERT_TRUE(server_.WaitForRequests(1, 60000));
    const long before = ResidentBytes();
    for (size_t i = 0; i < limit + extra; ++i)
        client_->reportDetailV2(2, "m", nullptr, 0, nullptr, 0);
    [[maybe_unused]] const long grown = ResidentBytes() - before;
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Kept, every request would take some hundred megabytes here.
    EXPECT_LT(grown, 48l << 20) << grown;
#endif
    server_.ReleaseHeld();
    ASSERT_TRUE(callback_.waitCompletions(1 + limit + extra));
    client_->release();
    client_ = nullptr;
    std::vector<bool> expected(1 + limit, true);
    expected.resize(1 + limit + extra, false);
    EXPECT_TRUE(callback_.completions == expected);
    EXPECT_EQ(server_.Received().size(), 1 + limit);
    const std::string log = Log();
    EXPECT_NE(log.find(" ,reason:refused, " + std::to_string(limit) + " requests were waiting"),
              std::string::npos);
}

// VELMORA_TIMEOUT_MS shortens the transport's time-outs.
TEST_F(ClientE2E, TimeoutSettingEndsARequestToASilentGateway) {
    server_.SetDefaultReply(Reply::Silent());
    Override([](const ReceivedRequest&) { return Reply::Silent(); });
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "1000");
    Init();
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "");
    client_->doLaunch();
    // Within the helper's two minutes, far below the default five.
    ASSERT_TRUE(callback_.waitCompletions(1));
    client_->release();
    client_ = nullptr;
    EXPECT_EQ(callback_.completions, std::vector<bool>{false});
    EXPECT_NE(Log().find(" ,reason:HttpEndRequest fail, last error is 12002"), std::string::npos)
        << Log();
}

TEST_F(ClientE2E, InvalidTimeoutSettingIsLoggedAndTheDefaultKept) {
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "500");
    Init();
    common::set_environment_variable("VELMORA_TIMEOUT_MS", "");
    client_->release();
    client_ = nullptr;
    EXPECT_NE(Log().find("err CVelmoraImpl::init VELMORA_TIMEOUT_MS=500 is not a whole number from "
                         "1000 to 300000, using 300000"),
              std::string::npos)
        << Log();
}

TEST_F(ClientE2E, ManyHostThreadsEveryRequestCompletesOnce) {
    const char* env = std::getenv("VELMORA_STRESS_PER_THREAD");
    const int perThread = env ? std::atoi(env) : 1000;
    constexpr int kThreads = 8;
    Init();
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t)
        hosts.emplace_back([this, t, perThread] {
            for (int i = 0; i < perThread; ++i) {
                if (i % 2)
                    client_->doLaunch();
                else
                    client_->reportDetailV2(static_cast<uint64_t>(t), "stress", nullptr, 0, nullptr,
                                            0);
            }
        });
    for (auto& h : hosts) h.join();
    const size_t total = static_cast<size_t>(kThreads) * static_cast<size_t>(perThread);
    ASSERT_TRUE(callback_.waitCompletions(total));
    client_->release();
    client_ = nullptr;

    EXPECT_EQ(callback_.completions.size(), total);
    std::string failures;  // the transport's reasons, should any request fail
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);)
        if (line.find("http req failed") != std::string::npos) failures += line + "\n";
    EXPECT_EQ(std::count(callback_.completions.begin(), callback_.completions.end(), true),
              static_cast<long>(total))
        << failures;
    std::set<int32_t> ids;
    for (const auto& r : server_.Received()) ids.insert(Decoded(r).iSeq);
    EXPECT_EQ(ids.size(), total);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), static_cast<int32_t>(total));
}

}  // namespace
