/*
 * Derives the process-wide machine id. collectWith reads the hardware sources through
 * activeSources, hashes their concatenation and picks either that hash or the hash of a random
 * GUID. readIdCacheWith looks for an AES-encrypted 256-byte record in the roaming folder whose
 * stored hardware hash equals the computed one. getMachineId holds machineIdMutex for the whole
 * computation, prefers the record's id over the fresh id, and keeps the result in machineIdCache,
 * which readIdCache can also fill. Tests swap the sources through an atomic pointer and clear the
 * cache.
 */
#include "identity/machine_id.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "identity/crypto.h"
#include "identity/fingerprint_sources.h"
#include "identity/machine_id_platform.h"

#ifndef VELMORA_IDCACHE_KEY_BYTES
#error "VELMORA_IDCACHE_KEY_BYTES (the 16 key bytes of the identity cache file) must be defined"
#endif

namespace identity {

namespace {

// Filled from the build macro; the static_assert stops a build whose macro does not hold exactly
// kAes128KeySize bytes.
constexpr uint8_t kIdCacheKey[] = {VELMORA_IDCACHE_KEY_BYTES};
static_assert(sizeof kIdCacheKey == kAes128KeySize, "the identity cache key is 16 bytes");

// Identity cache record, after decryption.
constexpr size_t kRecordSize = 256;
// Record layout: the id takes bytes 2 to 97 and the hash bytes 98 to 255, so each field ends where
// the next begins and the hash field ends at the record's end (98 + 158 = 256).
constexpr size_t kIdOffset = 2;
constexpr size_t kIdField = 96;
constexpr size_t kHashOffset = 98;
constexpr size_t kHashField = 158;
// Reading up to 1024 bytes rather than 256 lets a longer file show up as a count other than 256,
// so it is rejected; a 300-byte file reads 300.
constexpr size_t kMaxRead = 1024;
// Longest file path the platform's component can have written (MAX_PATH less
// the terminating zero).
constexpr size_t kMaxPath = 259;

// Cache file name getMachineId uses when the first-adapter string is empty.
constexpr char kNoAdapterCacheName[] = "minfo";

// Held by getMachineId through the whole computation, so concurrent first callers compute once; an
// empty cache means no id is stored.
std::mutex machineIdMutex;
std::string machineIdCache;  // guarded by machineIdMutex

// Null means the system sources. The pointed-to object is used in place, not copied, so the caller
// keeps it alive while installed.
std::atomic<const IdentitySources*> testSources{nullptr};

// The system sources are built once, on first call, by a function-local static; the acquire load
// pairs with the release store in setIdentitySourcesForTesting.
const IdentitySources& activeSources() {
    static const IdentitySources system = systemIdentitySources();
    const IdentitySources* replaced = testSources.load(std::memory_order_acquire);
    return replaced ? *replaced : system;
}

template <typename F, typename... Args>
std::string callSource(const F& source, Args... args) {
    // An unset std::function yields an empty string instead of throwing std::bad_function_call.
    return source ? source(args...) : std::string();
}

// A source whose failure must not stop the collection.
template <typename F>
std::string callTolerantSource(const F& source) {
    // Any exception becomes an empty string, which scores as an absent source; the cpu, adapter
    // and wmi sources are called without this, so their exceptions leave collectWith.
    try {
        return callSource(source);
    } catch (...) {
        return std::string();
    }
}

void collectWith(const IdentitySources& sources, std::string& hardwareHash, std::string& freshId) {
    const std::string cpu = callSource(sources.cpuIdString);
    // Asks for all adapters (true), unlike the cache name in getMachineId, which uses the first
    // adapter only.
    const std::string adapters = callSource(sources.macAddressString, true);
    const std::string wmi = callSource(sources.wmiString);
    const std::string disk = callTolerantSource(sources.diskSerialString);
    const std::string firmware = callTolerantSource(sources.firmwareString);

    const std::string fingerprint = cpu + adapters + wmi + disk + firmware;
    // cpu, adapters, wmi and firmware add one each when non-empty, but a non-empty disk serial
    // sets the score to 10, discarding earlier counts, so any disk value alone passes the
    // threshold of 3. Example: cpu and adapters give 2 and a random id; adding wmi gives 3 and the
    // hardware hash; all five give 11.
    int score = 0;
    if (!cpu.empty()) ++score;
    if (!adapters.empty()) ++score;
    if (!wmi.empty()) ++score;
    if (!disk.empty()) score = 10;
    if (!firmware.empty()) ++score;

    // Cleared first because md5Hex leaves its output untouched for an empty fingerprint, so that
    // case yields an empty hash rather than a stale value.
    hardwareHash.clear();
    md5Hex(fingerprint.data(), fingerprint.size(), hardwareHash);

    freshId.clear();
    // With a low score the id is the MD5 of a random GUID; when no GUID can be made freshId stays
    // empty.
    if (score < 3) {
        uint8_t guid[16];
        if (sources.newRandomGuid && sources.newRandomGuid(guid))
            md5Hex(guid, sizeof guid, freshId);
    } else {
        freshId = hardwareHash;
    }
}

// Text of a zero-ended field, never reaching past the field.
std::string fieldText(const uint8_t* field, size_t size) {
    // strnlen stops at the first zero byte or at size, so a field filled to its full width, such
    // as a 96-character id, ends at the field's edge and never reads the next field.
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

bool readIdCacheWith(const IdentitySources& sources, const char* cacheName,
                     const std::string& hardwareHash, std::string& id) {
    if (!cacheName || !sources.roamingFolder) return false;
    std::string path;
    if (!sources.roamingFolder(path)) return false;
    path += kPlatformPathSeparator;
    path += cacheName;
    // A path longer than kMaxPath, counted in the platform's units, is treated as no file.
    if (platformPathLength(path) > kMaxPath) return false;

    std::FILE* file = platformOpenForReading(path);
    if (!file) return false;
    uint8_t raw[kMaxRead];
    const size_t got = std::fread(raw, 1, sizeof raw, file);
    std::fclose(file);
    // The record is exactly 256 bytes; anything shorter or longer is not one.
    if (got != kRecordSize) return false;

    uint8_t plain[kRecordSize] = {};
    // A failed decrypt counts as no record.
    if (!aes128EcbDecrypt(kIdCacheKey, raw, got, plain)) return false;

    // Exact string equality: a prefix of the hash or the hash with extra characters fails, and an
    // empty hardwareHash matches only an empty hash field.
    if (fieldText(plain + kHashOffset, kHashField) != hardwareHash) return false;
    std::string fileId = fieldText(plain + kIdOffset, kIdField);
    // A record without an id does not give this machine one.
    if (fileId.empty()) return false;
    // id is changed only here, so every false return leaves it as the caller passed it.
    id = std::move(fileId);
    return true;
}

}  // namespace

bool md5Hex(const void* data, size_t size, std::string& out) {
    // Returning false with out untouched is what keeps an empty fingerprint from being hashed.
    if (!data || size == 0) return false;
    uint8_t digest[kMd5Size];
    if (!md5Digest(static_cast<const uint8_t*>(data), size, digest)) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string text(2 * kMd5Size, '0');
    // High nibble first: a digest byte 0x9f becomes "9f".
    for (size_t i = 0; i < kMd5Size; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    out = std::move(text);
    return true;
}

void collectFingerprint(std::string& hardwareHash, std::string& freshId) {
    collectWith(activeSources(), hardwareHash, freshId);
}

bool readIdCache(const char* cacheName, const std::string& hardwareHash) {
    std::string id;
    // The file is read and checked without the lock; only the store into machineIdCache is locked.
    if (!readIdCacheWith(activeSources(), cacheName, hardwareHash, id)) return false;
    std::lock_guard<std::mutex> lock(machineIdMutex);
    machineIdCache = std::move(id);
    return true;
}

std::string getMachineId() {
    std::lock_guard<std::mutex> lock(machineIdMutex);
    // An empty cached id is not returned, so a call whose GUID failed is computed again next time.
    if (!machineIdCache.empty()) return machineIdCache;

    const IdentitySources& sources = activeSources();
    // The cache file is named after the first adapter only (false), while the fingerprint uses all
    // adapters.
    std::string cacheName = callSource(sources.macAddressString, false);
    if (cacheName.empty()) cacheName = kNoAdapterCacheName;

    std::string hardwareHash, freshId;
    collectWith(sources, hardwareHash, freshId);

    std::string fileId;
    machineIdCache =
        readIdCacheWith(sources, cacheName.c_str(), hardwareHash, fileId) ? fileId : freshId;
    return machineIdCache;
}

IdentitySources systemIdentitySources() {
    IdentitySources sources;
    sources.cpuIdString = cpuIdString;
    sources.macAddressString = macAddressString;
    sources.wmiString = wmiString;
    sources.diskSerialString = diskSerialString;
    sources.firmwareString = firmwareString;
    sources.newRandomGuid = platformRandomGuid;
    sources.roamingFolder = platformRoamingFolder;
    return sources;
}

void setIdentitySourcesForTesting(const IdentitySources* sources) {
    testSources.store(sources, std::memory_order_release);
}

void resetMachineIdForTesting() {
    std::lock_guard<std::mutex> lock(machineIdMutex);
    machineIdCache.clear();
}

// Points at the constant array, valid for the program's whole life.
const uint8_t* idCacheKey() {
    return kIdCacheKey;
}

}  // namespace identity
