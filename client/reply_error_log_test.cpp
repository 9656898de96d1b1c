#include "client/reply_error_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/testing/read_file.h"
#include "common/testing/temp_dir.h"
#include "messages/kova.h"

namespace {

std::vector<char> Bytes(const std::string& s) {
    return std::vector<char>(s.begin(), s.end());
}

// A reply that decodes gives its return code and no line; each that does not
// gives -1 and one err line, whatever part of it fails.
TEST(ReplyErrorLog, EachUndecodableReplyWritesOneErrLine) {
    velmora::testing::TempDir dir("velmora_reply_log");
    const std::string path = (dir / "httpVelmora.log").string();
    auto log = std::make_shared<common::logger>(path, 0);
    common::log_channel channel;
    channel.set(log);
    auto bind = std::make_unique<common::log_binding>(&channel);

    KOVA::LiveLaunchRsp launch;
    launch.sGuid = "g";
    const std::string good = taf::WupPacket::encodeReply("bootstrap", "doLaunch", 5, 7, launch);
    const std::string otherType = taf::WupPacket::encodeReply("mediagateway", "GetInfoFromVG", 6, 0,
                                                              KOVA::GetInfoFromVGRsp{});
    const std::string bad[] = {
        "abc",                            // shorter than the length prefix
        good.substr(0, good.size() - 8),  // the packet cut short
        otherType,                        // "tRsp" of another type
    };
    KOVA::LiveLaunchRsp rsp;
    EXPECT_EQ(decodeReplyLogged(Bytes(good), rsp), 7);
    EXPECT_EQ(rsp.sGuid, "g");
    for (const std::string& reply : bad) EXPECT_EQ(decodeReplyLogged(Bytes(reply), rsp), -1);
    bind.reset();
    channel.set(nullptr);
    log->shutdown();

    const std::string text = velmora::testing::ReadFile(path);
    size_t lines = 0, errors = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1))
        ++lines;
    for (size_t at = text.find("]err   error! \r\n"); at != std::string::npos;
         at = text.find("]err   error! \r\n", at + 1))
        ++errors;
    EXPECT_EQ(errors, std::size(bad)) << text;
    EXPECT_EQ(lines, std::size(bad)) << text;
}

}  // namespace
