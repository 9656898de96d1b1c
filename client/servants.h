// Servant and host tables: which WUP servant a request goes to and the base
// URL it is posted to.
#ifndef VELMORA_CLIENT_SERVANTS_H_
#define VELMORA_CLIENT_SERVANTS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct ServantInfo {
    std::string name;  // WUP servant name
    int32_t hostKind = 0;
};

enum : int32_t {
    kServantBootstrap = 2,      // launch
    kServantMediaGateway = 13,  // video and P2P CDN proxy lists
    kServantTelemetry = 16,     // metric reports
    kHostKindGateway = 8,
};

// The two tables behind one lock: requests resolve their target on any host
// thread while init may fill the tables.
class ServantTables {
  public:
    // Writes every servant row and the gateway row (again, on a second init).
    void fill(const std::string& gatewayUrl);
    // False when the servant has no row. Otherwise the servant's name and the
    // URL of its host kind; a host kind without a row gets an empty one.
    bool resolve(int32_t servantId, ServantInfo* servant, std::string* url);

    size_t servantCount() const;
    size_t hostCount() const;
    bool hasHostRow(int32_t hostKind) const;

  private:
    mutable std::mutex mutex_;
    std::map<int32_t, ServantInfo> servantTable;
    std::map<int32_t, std::string> hostTable;
};

#endif  // VELMORA_CLIENT_SERVANTS_H_
