// The process-wide machine id: taken from the identity cache file that the
// platform's other component keeps in the user's roaming application-data
// folder when that file belongs to this hardware, otherwise the MD5 of the
// hardware fingerprint, or of a random GUID when too little hardware could be
// read. Computed once per process.
#ifndef VELMORA_IDENTITY_MACHINE_ID_H_
#define VELMORA_IDENTITY_MACHINE_ID_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace identity {

// The machine id (32 lowercase hex digits, or the cache file's id). Computed
// by the first call of the process under a process-wide mutex; an empty
// result (no hardware and no random GUID) is computed again next time.
std::string getMachineId();

// MD5 of `size` bytes at `data` as 32 lowercase hex digits. False, with `out`
// unchanged, for a null pointer or a zero count.
bool md5Hex(const void* data, size_t size, std::string& out);

// Reads the fingerprint sources and derives `hardwareHash` (MD5 of the
// fingerprint text, empty when the text is) and `freshId` (the hardware hash
// when the fingerprint scores 3 or more, otherwise the MD5 of a new random
// GUID, or empty when none could be made).
void collectFingerprint(std::string& hardwareHash, std::string& freshId);

// Looks for the identity cache file named `cacheName` in the roaming
// application-data folder. When it is a 256-byte record whose hardware hash
// equals `hardwareHash`, stores its id as the machine id and returns true.
bool readIdCache(const char* cacheName, const std::string& hardwareHash);

// --- the seam over the machine: the real sources, or fixed ones in tests ---
struct IdentitySources {
    std::function<std::string()> cpuIdString;
    std::function<std::string(bool allAdapters)> macAddressString;
    std::function<std::string()> wmiString;
    std::function<std::string()> diskSerialString;
    std::function<std::string()> firmwareString;
    // 16 random bytes laid out as a GUID in memory; false when none could be made.
    std::function<bool(uint8_t guid[16])> newRandomGuid;
    // The roaming application-data folder as UTF-8, created if needed; false
    // when there is none.
    std::function<bool(std::string& folder)> roamingFolder;
};

// The machine's own sources.
IdentitySources systemIdentitySources();

// Tests: replace the sources (null restores the machine's) and forget the
// computed machine id.
void setIdentitySourcesForTesting(const IdentitySources* sources);
void resetMachineIdForTesting();

// The key of the identity cache file (build setting VELMORA_IDCACHE_KEY).
const uint8_t* idCacheKey();

}  // namespace identity

#endif  // VELMORA_IDENTITY_MACHINE_ID_H_
