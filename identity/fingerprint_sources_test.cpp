// The machine's own sources: whatever this machine offers, each value is
// well formed or empty.
#include "identity/fingerprint_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/machine_id.h"

namespace identity {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::MatchesRegex;

TEST(SystemSources, ProcessorValueIsTwelveLowercaseHexDigits) {
    const std::string value = cpuIdString();
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_THAT(value, MatchesRegex("[0-9a-f]{12}"));
#else
    EXPECT_THAT(value, AnyOf(Eq(""), MatchesRegex("[0-9a-f]{12}")));
#endif
    EXPECT_EQ(cpuIdString(), value);
}

TEST(SystemSources, AdapterValuesAreNumberedHexAddresses) {
    const std::string all = macAddressString(true);
    const std::string first = macAddressString(false);
    EXPECT_THAT(all, MatchesRegex("([0-9][0-9]([0-9A-F][0-9A-F])+)*"));
    EXPECT_EQ(all.compare(0, first.size(), first), 0) << first << " is not the start of " << all;
    EXPECT_EQ(first.empty(), all.empty());
    std::cout << "adapters: " << all << "\n";
}

TEST(SystemSources, DiskValueHasNoSpacesNorZeroBytes) {
    const std::string value = diskSerialString();
    EXPECT_EQ(value.find(' '), std::string::npos);
    EXPECT_EQ(value.find('\0'), std::string::npos);
    EXPECT_EQ(diskSerialString(), value);
    std::cout << "disk: " << value << "\n";
}

TEST(SystemSources, FirmwareValueIsPrintableText) {
    const std::string value = firmwareString();
    EXPECT_THAT(value, AnyOf(Eq(""), MatchesRegex("[ -~]{1,127}")));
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
