#include "client/velmora_impl.h"

#include <filesystem>
#include <iostream>
#include <utility>

#include "client/platform.h"
#include "client/user_agent.h"
#include "common/logger.h"

namespace {

std::string currentDirectoryUtf8() {
    // Raises std::filesystem::filesystem_error when the directory cannot be read.
    std::u8string dir = std::filesystem::current_path().u8string();
    return std::string(dir.begin(), dir.end());
}

}  // namespace

CVelmoraImpl::CVelmoraImpl() : userAgent(buildUserAgent()) {}

CVelmoraImpl::~CVelmoraImpl() {
    if (logGuard) {
        if (auto log = common::current_logger()) log->shutdown();
        common::set_current_logger(nullptr);
        logGuard.reset();
    }
}

void CVelmoraImpl::init(const char* logDir) {
    const std::string logPath = logFilePath(logDir != nullptr ? logDir : "");
    logGuard = std::make_unique<LogGuard>();
    std::cout << "\nlog file " << logPath << "\n" << std::flush;
    common::set_current_logger(std::make_shared<common::logger>(logPath, 0));

    std::string description = osDescription();
    common::log_line(common::kLogAction) << "CVelmoraImpl::init " << description
                                         << " dir=" << currentDirectoryUtf8();

    servantTables.fill(gatewayBaseUrl());
}

void CVelmoraImpl::release() { delete this; }

void CVelmoraImpl::doLaunch() {}

void CVelmoraImpl::requestKovaVpList(VpListParams) {}

void CVelmoraImpl::reqAudienceP2PVPList(const std::string& streamName, uint32_t rate, uint64_t uid) {
    common::log_line(common::kLogInfo) << "CVelmoraImpl::reqAudienceP2PVPList [p2p]: streamName: "
                                       << streamName << " rate: " << rate << " uid:" << uid;
}

void CVelmoraImpl::reportDetailV2(uint64_t, const char*, const MetricDimensionItem*, uint32_t,
                                  const MetricFieldItem*, uint32_t) {}

void CVelmoraImpl::setCallback(IVelmoraCallback* cb) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    callback = cb;
}

IVelmoraCallback* CVelmoraImpl::currentCallback() const {
    std::lock_guard<std::mutex> lock(callbackMutex);
    return callback;
}

std::string CVelmoraImpl::currentLaunchGuid() const {
    std::lock_guard<std::mutex> lock(launchGuidMutex);
    return launchGuid;
}

void CVelmoraImpl::setLaunchGuid(std::string guid) {
    std::lock_guard<std::mutex> lock(launchGuidMutex);
    launchGuid = std::move(guid);
}
