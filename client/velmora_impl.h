// CVelmoraImpl: the one implementation of IVelmora.
#ifndef VELMORA_CLIENT_VELMORA_IMPL_H_
#define VELMORA_CLIENT_VELMORA_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/servants.h"
#include "common/invokable.h"
#include "velmora/velmora.h"

// IVelmoraP2P is IVelmora plus the seventh slot, so the primary table is
// IVelmora's six slots followed by reqAudienceP2PVPList.
class CVelmoraImpl : public IVelmoraP2P, tools::invokable<CVelmoraImpl> {
public:
    // Declared first of this class's own virtual functions: it is slot 6.
    void reqAudienceP2PVPList(const std::string& streamName, uint32_t rate, uint64_t uid) override;

    CVelmoraImpl();
    ~CVelmoraImpl() override;
    CVelmoraImpl(const CVelmoraImpl&) = delete;
    CVelmoraImpl& operator=(const CVelmoraImpl&) = delete;

    // IVelmora
    void init(const char* logDir) override;
    void release() override;
    void doLaunch() override;
    void requestKovaVpList(VpListParams params) override;
    void setCallback(IVelmoraCallback* cb) override;
    void reportDetailV2(uint64_t uid, const char* metricName, const MetricDimensionItem* dims,
                        uint32_t dimCount, const MetricFieldItem* fields,
                        uint32_t fieldCount) override;

    // Read-only views for tests and tools.
    const std::string& userAgentText() const { return userAgent; }
    std::string currentLaunchGuid() const;
    ServantTables& tables() { return servantTables; }
    bool ownsProcessLogger() const { return logGuard != nullptr; }

private:
    IVelmoraCallback* currentCallback() const;
    void setLaunchGuid(std::string guid);

    ServantTables servantTables;  // servant id -> servant, host kind -> base URL
    std::atomic<uint32_t> requestSeq{0};
    std::string userAgent;
    mutable std::mutex launchGuidMutex;
    std::string launchGuid;
    struct LogGuard {};
    std::unique_ptr<LogGuard> logGuard;  // set: this client created the process logger
    mutable std::mutex callbackMutex;
    IVelmoraCallback* callback = nullptr;
};

#endif  // VELMORA_CLIENT_VELMORA_IMPL_H_
