// Platform-independent parts of the fingerprint sources: how raw hardware
// answers become the source values. The platform files (fingerprint_sources_*)
// only gather the raw answers.
#ifndef VELMORA_IDENTITY_FINGERPRINT_RULES_H_
#define VELMORA_IDENTITY_FINGERPRINT_RULES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace identity {

// --- processor ---
struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
using CpuidFunction = std::function<CpuidRegisters(uint32_t leaf)>;

// The processor value from CPUID leaves 0 and 1: the signature (low 16 bits of
// leaf 1 EAX) as "%.4x", then the feature flags as "%.8x". The flags are leaf 1
// EDX only once a vendor other than "GenuineIntel" has been seen, which
// `vendorMismatch` remembers (set to 1, never back to 0). Empty when the
// processor has no CPUID instruction.
std::string cpuIdValue(bool hasCpuid, const CpuidFunction& cpuid, int32_t& vendorMismatch);

// cpuIdValue with the process-wide `cpuVendorMismatch` flag.
std::string processCpuIdValue(bool hasCpuid, const CpuidFunction& cpuid);

// --- network adapters ---
// One adapter: index modulo 100 as "%02d", then each address byte as "%02X".
std::string formatAdapter(uint32_t index, const uint8_t* address, size_t length);

// --- disks ---
constexpr size_t kIdentifySize = 512;
constexpr size_t kDiskCollectionSize = 1024;

// Appends the serial number (identify bytes 20-39) and model (54-93), each
// without trailing spaces, as the drive stores them. False, with nothing
// appended, when the collection is already too full for another drive.
bool appendIdentifyStrings(std::string& collection, const uint8_t identify[kIdentifySize]);

// The same for a serial number and model known as text (at most 20 and 40
// bytes of them are kept, as in the identify fields).
bool appendDriveStrings(std::string& collection, const std::string& serial,
                        const std::string& model);

// Reads the collection backwards, from its last byte down to its second,
// skipping spaces and ending at the first zero byte met.
std::string diskValueFromCollection(const std::string& collection);

// --- firmware ---
// Size of the view over the legacy firmware area (physical 0xF0000 onwards).
constexpr size_t kFirmwareViewSize = 0xFFFF;
constexpr size_t kFirmwareTextMax = 127;

// True when `text` is 1 to 127 characters, all between 0x20 and 0x7E.
bool isPrintableFirmwareText(const std::string& text);

// The first accepted date or version text among the known places of the
// view (see the table in fingerprint_rules.cpp); empty when none is.
std::string firmwareValueFromView(const uint8_t* view, size_t size);

}  // namespace identity

#endif  // VELMORA_IDENTITY_FINGERPRINT_RULES_H_
