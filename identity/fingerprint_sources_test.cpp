// The machine's own sources: whatever this machine offers, each value is
// well formed or empty.
#include "identity/fingerprint_sources.h"

#include <gtest/gtest.h>

#include <regex>

#include "identity/machine_id.h"

namespace identity {
namespace {

// Full match with ECMAScript syntax (gtest's own regex is minimal on Windows).
bool matches(const std::string& value, const char* pattern) {
    // regex_match must match the whole value, so patterns ending in ? or * also accept the empty
    // string.
    return std::regex_match(value, std::regex(pattern));
}

TEST(SystemSources, ProcessorValueIsTwelveLowercaseHexDigits) {
    const std::string value = cpuIdString();
#if defined(__i386__) || defined(__x86_64__)
    // On x86 a value is always expected; elsewhere cpuIdString may return empty.
    EXPECT_TRUE(matches(value, "[0-9a-f]{12}")) << value;
#else
    EXPECT_TRUE(matches(value, "([0-9a-f]{12})?")) << value;
#endif
    // The process-wide vendor flag only moves from 0 to 1, so a repeated call yields the same
    // text.
    EXPECT_EQ(cpuIdString(), value);
    std::cout << "processor: " << value << "\n";
}

TEST(SystemSources, AdapterValuesAreNumberedHexAddresses) {
    const std::string all = macAddressString(true);
    const std::string first = macAddressString(false);
    EXPECT_TRUE(matches(all, "([0-9]{2}([0-9A-F]{2})+)*")) << all;
    // The single-adapter value must be the start of the full list, and both are empty together.
    EXPECT_EQ(all.compare(0, first.size(), first), 0) << first << " is not the start of " << all;
    EXPECT_EQ(first.empty(), all.empty());
    std::cout << "adapters: " << all << "\n";
}

TEST(SystemSources, DiskValueHasNoSpacesNorZeroBytes) {
    const std::string value = diskSerialString();
    // The backward reading skips spaces and stops at a zero byte, so neither can appear.
    EXPECT_EQ(value.find(' '), std::string::npos);
    EXPECT_EQ(value.find('\0'), std::string::npos);
    EXPECT_EQ(diskSerialString(), value);
    std::cout << "disk: " << value << "\n";
}

TEST(SystemSources, FirmwareValueIsPrintableText) {
    const std::string value = firmwareString();
    // [ -~] spans 0x20 to 0x7E, the range isPrintableFirmwareText accepts.
    EXPECT_TRUE(matches(value, "([ -~]{1,127})?")) << value;
    std::cout << "firmware: " << value << "\n";
}

TEST(SystemSources, MachineIdIsStableInTheProcess) {
    const std::string id = getMachineId();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(getMachineId(), id);
    std::cout << "machine id: " << id << "\n";
}

}  // namespace
}  // namespace identity
