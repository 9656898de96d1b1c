/*
 * Keeps a servant table and a host table behind one mutex. fill writes the fixed servant rows and
 * only the gateway's host row. resolve maps a servant id to its row and the base URL of that row's
 * host kind. Each method holds the lock for its whole body, so a resolve on another thread sees
 * the tables either wholly before a fill or wholly after it.
 */
#include "client/servants.h"

void ServantTables::fill(const std::string& gatewayUrl) {
    struct Row {
        int32_t id;
        const char* name;
        int32_t hostKind;
    };
    // The ids are map keys, so their order here does not matter. A second fill writes the same
    // keys again, and the servant count stays the same.
    static const Row kRows[] = {
        {0, "userprofileui", 1},    {5, "ItemUIServer", 1}, {1, "WordFilterServer", 1},
        {2, "bootstrap", 8},        {3, "presenceui", 3},   {4, "presenceui", 1},
        {6, "MemberPrivServer", 1}, {7, "roomui", 1},       {8, "roomui", 4},
        {9, "rateui", 1},           {10, "playui", 1},      {11, "handsetui", 1},
        {12, "hostui", 1},          {14, "incomeui", 1},    {15, "EventUIServer", 1},
        {16, "telemetry", 8},       {17, "socialui", 1},    {13, "mediagateway", 8},
    };
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Row& r : kRows) servantTable[r.id] = ServantInfo{r.name, r.hostKind};
    // Only kHostKindGateway gets a URL here; a servant of any other host kind resolves to an empty
    // one.
    hostTable[kHostKindGateway] = gatewayUrl;
}

bool ServantTables::resolve(int32_t servantId, ServantInfo* servant, std::string* url) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = servantTable.find(servantId);
    // A miss returns before either output is written, so the caller's values stay as they were.
    if (it == servantTable.end()) return false;
    if (servant) *servant = it->second;
    // For an unseen host kind, operator[] adds an empty row. That is why resolve is not const, and
    // why hostCount grows after fill: resolving servant 0 takes it from 1 to 2.
    std::string& base = hostTable[it->second.hostKind];  // insert-on-miss
    if (url) *url = base;
    return true;
}

size_t ServantTables::servantCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return servantTable.size();
}

size_t ServantTables::hostCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostTable.size();
}

bool ServantTables::hasHostRow(int32_t hostKind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostTable.count(hostKind) != 0;
}
