/*
 * Builds the text parts of a machine fingerprint. These are a CPU value from CPUID leaves 0 and 1,
 * an adapter value from an index and a hardware address, a disk value from collected serial and
 * model strings, and a firmware value read at fixed offsets of a memory view. The CPU value
 * depends on whether a vendor other than Intel's has been seen. That flag lives in the caller's
 * variable for one call and, for processCpuIdValue, in a process-wide atomic across calls. Disk
 * strings are appended to one collection, which diskValueFromCollection then reads from its end.
 */
#include "identity/fingerprint_rules.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace identity {

namespace {

constexpr char kIntelVendor[] = "GenuineIntel";

// Set to 1 once a vendor other than Intel's has been seen; never cleared.
std::atomic<int32_t> cpuVendorMismatch{0};

// Compares the 12-byte vendor string of leaf 0 (EBX, EDX, ECX) with the Intel
// one and remembers any difference. Returns the twelfth vendor byte.
uint8_t checkVendor(const CpuidFunction& cpuid, int32_t& vendorMismatch) {
    const CpuidRegisters leaf0 = cpuid(0);
    uint8_t vendor[12];
    // Leaf 0 gives the vendor in EBX, EDX, ECX order, and each register's four bytes are copied in
    // memory order.
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    for (size_t i = 0; i < sizeof vendor; ++i)
        if (vendor[i] != static_cast<uint8_t>(kIntelVendor[i])) vendorMismatch = 1;
    return vendor[11];
}

std::string withoutTrailingSpaces(const uint8_t* bytes, size_t size) {
    while (size > 0 && bytes[size - 1] == ' ') --size;
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

struct FirmwareCandidate {
    size_t offset;  // in the view; the physical address is 0xF0000 + offset
    char marker;
    size_t first;
    size_t second;
};

constexpr FirmwareCandidate kFirmwareCandidates[] = {
    {0xEC71, '/', 2, 5},  // BIOS date
    {0xF478, '-', 2, 7}, {0x6577, '.', 7, 11}, {0x7196, '.', 7, 11}, {0x7550, '.', 7, 11},
};

}  // namespace

std::string cpuIdValue(bool hasCpuid, const CpuidFunction& cpuid, int32_t& vendorMismatch) {
    if (!hasCpuid) return std::string();
    uint16_t signature = 0;
    // The signature is the low 16 bits of leaf 1 EAX, taken only when the twelfth vendor byte is
    // nonzero.
    if (checkVendor(cpuid, vendorMismatch) != 0)
        signature = static_cast<uint16_t>(cpuid(1).eax & 0xFFFF);
    uint32_t features = 0;
    checkVendor(cpuid, vendorMismatch);
    const CpuidRegisters leaf1 = cpuid(1);
    // The feature bits are leaf 1 EDX only when the flag is 1, whether it was set now or came in
    // set; otherwise they stay 0.
    if (vendorMismatch == 1) features = leaf1.edx;
    char text[16];
    // Zero-padded to 4 and 8 hex digits: signature 0x0F4A with features 0 gives "0f4a00000000", 12
    // characters plus the terminator.
    std::snprintf(text, sizeof text, "%.4x%.8x", static_cast<unsigned>(signature),
                  static_cast<unsigned>(features));
    return text;
}

std::string processCpuIdValue(bool hasCpuid, const CpuidFunction& cpuid) {
    int32_t mismatch = cpuVendorMismatch.load(std::memory_order_relaxed);
    std::string value = cpuIdValue(hasCpuid, cpuid, mismatch);
    // Stored only on a mismatch, so once set the process-wide flag stays set.
    if (mismatch == 1) cpuVendorMismatch.store(1, std::memory_order_relaxed);
    return value;
}

std::string formatAdapter(uint32_t index, const uint8_t* address, size_t length) {
    char text[4];
    // Two decimal digits from index % 100, then two uppercase hex digits per byte: index 123 with
    // bytes 00 1A gives "23001A".
    std::snprintf(text, sizeof text, "%02u", static_cast<unsigned>(index % 100));
    std::string value = text;
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(address[i]));
        value += text;
    }
    return value;
}

bool appendIdentifyStrings(std::string& collection, const uint8_t identify[kIdentifySize]) {
    // Leaves room for the at most 60 bytes a call adds, 20 of serial plus 40 of model.
    if (collection.size() > kDiskCollectionSize - 60) return false;
    // Bytes 20 to 39 and 54 to 93 of the block, each without its trailing spaces.
    collection += withoutTrailingSpaces(identify + 20, 20);
    collection += withoutTrailingSpaces(identify + 54, 40);
    return true;
}

bool appendDriveStrings(std::string& collection, const std::string& serial,
                        const std::string& model) {
    if (collection.size() > kDiskCollectionSize - 60) return false;
    // Cut to 20 and 40 characters, the same widths as the identify fields.
    collection += withoutTrailingSpaces(reinterpret_cast<const uint8_t*>(serial.data()),
                                        serial.size() < 20 ? serial.size() : 20);
    collection += withoutTrailingSpaces(reinterpret_cast<const uint8_t*>(model.data()),
                                        model.size() < 40 ? model.size() : 40);
    return true;
}

std::string diskValueFromCollection(const std::string& collection) {
    std::string value;
    // Walks from the last character back, stops at a NUL and skips spaces; index 0 is never read,
    // so "AB CD" gives "DCB".
    for (size_t i = collection.size(); i > 1; --i) {
        const char c = collection[i - 1];
        if (c == '\0') break;
        if (c != ' ') value += c;
    }
    return value;
}

bool isPrintableFirmwareText(const std::string& text) {
    if (text.empty() || text.size() > kFirmwareTextMax) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

std::string firmwareValueFromView(const uint8_t* view, size_t size) {
    for (const FirmwareCandidate& candidate : kFirmwareCandidates) {
        // Skips a candidate whose kFirmwareTextMax-byte window would pass the view's end, so
        // strnlen stays inside the view.
        if (candidate.offset + kFirmwareTextMax > size) continue;
        const char* start = reinterpret_cast<const char*>(view + candidate.offset);
        const std::string text(start, strnlen(start, kFirmwareTextMax));
        // Both markers must sit at their positions; the first candidate needs '/' at 2 and 5, as
        // in "xx/xx/xx".
        if (text.size() <= candidate.second || text[candidate.first] != candidate.marker ||
            text[candidate.second] != candidate.marker)
            continue;
        // The first printable candidate in table order wins; when none qualifies the result is
        // empty.
        if (isPrintableFirmwareText(text)) return text;
    }
    return std::string();
}

}  // namespace identity
