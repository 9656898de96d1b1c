/*
 * Checks the platform-independent rules with made-up inputs instead of real hardware. A lambda
 * stands in for CPUID, and byte buffers stand in for drive identify data and the firmware view.
 * Table or step-by-step cases pin each formatted value exactly. The disk and firmware tests build
 * inputs with identify() and FirmwareView::put, and some reuse one buffer across steps, so each
 * step depends on what earlier ones left there.
 */
#include "identity/fingerprint_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace identity {
namespace {

// A processor answering CPUID leaves 0 and 1 with fixed registers.
CpuidFunction fakeCpu(const char vendor[13], uint32_t leaf1Eax, uint32_t leaf1Edx) {
    // Leaf 0 carries the vendor text in EBX, EDX, ECX order, four bytes each; only the first 12 of
    // the 13 bytes are copied, so the terminator is never used.
    CpuidRegisters leaf0;
    std::memcpy(&leaf0.ebx, vendor, 4);
    std::memcpy(&leaf0.edx, vendor + 4, 4);
    std::memcpy(&leaf0.ecx, vendor + 8, 4);
    CpuidRegisters leaf1;
    leaf1.eax = leaf1Eax;
    leaf1.edx = leaf1Edx;
    // Any leaf other than 0 gets the leaf 1 registers; the captured copies keep the function
    // usable after this call returns.
    return [=](uint32_t leaf) { return leaf == 0 ? leaf0 : leaf1; };
}

TEST(CpuIdValue, FormatsSignatureAndFlagsByVendor) {
    struct Case {
        const char* vendor;
        uint32_t eax, edx;
        int32_t mismatchBefore;
        const char* value;
        int32_t mismatchAfter;
    };
    // Worked: AMD 0x00020F12 keeps its low 16 bits, 0f12, then EDX 178bfbff, and sets the flag;
    // Intel with the flag clear gets eight zeros for the flags and leaves the flag at 0.
    const Case cases[] = {
        // Other vendors show their feature flags.
        {"AuthenticAMD", 0x00020F12, 0x178BFBFF, 0, "0f12178bfbff", 1},
        // Intel hides them, whatever they are ...
        {"GenuineIntel", 0x000106A3, 0xBFEBFBFF, 0, "06a300000000", 0},
        // ... unless another vendor was seen earlier in the process.
        {"GenuineIntel", 0x000106A3, 0xBFEBFBFF, 1, "06a3bfebfbff", 1},
        {"CentaurHauls", 0x000006F1, 0x00000001, 0, "06f100000001", 1},
    };
    for (const Case& c : cases) {
        int32_t mismatch = c.mismatchBefore;
        EXPECT_EQ(cpuIdValue(true, fakeCpu(c.vendor, c.eax, c.edx), mismatch), c.value) << c.vendor;
        EXPECT_EQ(mismatch, c.mismatchAfter) << c.vendor;
    }
}

// Expected: signature 0000, then EDX shown as 00001234, so this vendor counts as other than
// GenuineIntel.
TEST(CpuIdValue, TwelfthVendorByteZeroLeavesSignatureZero) {
    const char vendor[13] = {'G', 'e', 'n', 'u', 'i', 'n', 'e', 'I', 'n', 't', 'e', '\0', '\0'};
    int32_t mismatch = 0;
    EXPECT_EQ(cpuIdValue(true, fakeCpu(vendor, 0x06A3, 0x1234), mismatch), "000000001234");
}

TEST(CpuIdValue, NoCpuidInstructionGivesEmpty) {
    int32_t mismatch = 0;
    bool called = false;
    EXPECT_EQ(cpuIdValue(
                  false,
                  [&](uint32_t) {
                      called = true;
                      return CpuidRegisters{};
                  },
                  mismatch),
              "");
    // The callback must not run at all when there is no CPUID instruction.
    EXPECT_FALSE(called);
}

TEST(FormatAdapter, NumberModulo100ThenUppercaseHex) {
    const uint8_t address[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(formatAdapter(3, address, 6), "03001A2B3C4D5E");    // LANA 3
    // 112 modulo 100 is 12; the length argument, not the array size, decides how many bytes are
    // shown.
    EXPECT_EQ(formatAdapter(112, address, 6), "12001A2B3C4D5E");  // IP Helper index 112
    EXPECT_EQ(formatAdapter(7, address, 2), "07001A");
}

// 512 bytes of identify data with the given serial (20 bytes) and model (40).
std::vector<uint8_t> identify(const std::string& serial, const std::string& model) {
    // Bytes outside the two fields are 0x11, neither spaces nor zeros, so any reading outside the
    // fields would show in the results.
    std::vector<uint8_t> data(kIdentifySize, 0x11);
    std::memset(data.data() + 20, ' ', 20);
    std::memcpy(data.data() + 20, serial.data(), serial.size());
    std::memset(data.data() + 54, ' ', 40);
    std::memcpy(data.data() + 54, model.data(), model.size());
    return data;
}

TEST(DiskValue, SerialAndModelReadBackwardsWithoutSpacesOrFirstByte) {
    std::string collection;
    ASSERT_TRUE(appendIdentifyStrings(collection, identify("AB12", "Disk X").data()));
    EXPECT_EQ(collection, "AB12Disk X");
    // Read from the last byte down to the second: X, space skipped, k s i D 2 1 B; the leading A
    // is never read.
    EXPECT_EQ(diskValueFromCollection(collection), "XksiD21B");

    // A second drive goes after the first; the bytes are not word-swapped.
    ASSERT_TRUE(appendIdentifyStrings(collection, identify("S2  x", "M2").data()));
    // Only trailing spaces are cut when appending, so the inner spaces of S2  x stay in the
    // collection and vanish only in the backward reading.
    EXPECT_EQ(collection, "AB12Disk XS2  xM2");
    EXPECT_EQ(diskValueFromCollection(collection), "2Mx2SXksiD21B");
}

TEST(DiskValue, ReadingEndsAtTheFirstZeroFromTheEnd) {
    // From the end: E, space skipped, D, C, then the zero stops it; a trailing zero stops at once,
    // and a one-byte text has nothing after its first byte.
    EXPECT_EQ(diskValueFromCollection(std::string("AB\0CD E", 7)), "EDC");
    EXPECT_EQ(diskValueFromCollection(std::string("ABC\0", 4)), "");
    EXPECT_EQ(diskValueFromCollection("A"), "");
    EXPECT_EQ(diskValueFromCollection(""), "");
}

TEST(DiskValue, CollectionStopsTakingDrivesNearItsSize) {
    // At 964 bytes one more drive is accepted; at 966 the next is refused and the collection is
    // left untouched.
    std::string collection(kDiskCollectionSize - 60, 'x');
    EXPECT_TRUE(appendDriveStrings(collection, "S", "M"));
    const std::string full = collection;
    EXPECT_FALSE(appendDriveStrings(collection, "S", "M"));
    EXPECT_EQ(collection, full);
}

TEST(DiskValue, TextDrivesKeepTheIdentifyFieldSizes) {
    std::string collection;
    // 25 serial bytes keep 20; the 44-byte model keeps 40, the 30 m and 10 spaces, and those
    // trailing spaces are then cut.
    appendDriveStrings(collection, std::string(25, 's'),
                       std::string(30, 'm') + "          " + "tail");
    EXPECT_EQ(collection, std::string(20, 's') + std::string(30, 'm'));
}

class FirmwareView : public ::testing::Test {
  protected:
    void put(size_t offset, const std::string& text) {
        std::memcpy(view.data() + offset, text.data(), text.size());
    }
    // All zero, so each written text ends at the byte after it unless a later put overwrites that
    // byte.
    std::vector<uint8_t> view = std::vector<uint8_t>(kFirmwareViewSize, 0);
};

TEST_F(FirmwareView, DateAtTheFirstPlaceIsAccepted) {
    put(0xEC71, "08/15/12");
    put(0xF478, "ab-cdef-gh");
    EXPECT_EQ(firmwareValueFromView(view.data(), view.size()), "08/15/12");
}

TEST_F(FirmwareView, UnprintableOrMisplacedTextFallsThroughToTheNextPlace) {
    put(0xEC71, "08/15\a12");  // marker there, but a control character
    put(0xF478, "ab-cdef-gh");
    // The first place is rejected for its control character, so the second is used.
    EXPECT_EQ(firmwareValueFromView(view.data(), view.size()), "ab-cdef-gh");

    // Earlier places keep their rejected texts, so each step pushes the choice one place further
    // down.
    put(0xF478, "ab-cdefgh");  // second marker missing
    put(0x6577, "1234567.901.3");
    EXPECT_EQ(firmwareValueFromView(view.data(), view.size()), "1234567.901.3");

    put(0x6577, std::string(13, '\0'));
    put(0x7550, "version.abc.d");
    EXPECT_EQ(firmwareValueFromView(view.data(), view.size()), "version.abc.d");
}

TEST_F(FirmwareView, TextRunsToTheFirstZeroOrAt127Characters) {
    std::string longText = "08/15/12 " + std::string(200, 'z');
    put(0xEC71, longText);
    // 209 characters with no zero among them are cut to the first 127.
    EXPECT_EQ(firmwareValueFromView(view.data(), view.size()), longText.substr(0, 127));
}

TEST_F(FirmwareView, NothingAcceptedGivesEmpty) {
    EXPECT_EQ(firmwareValueFromView(view.data(), view.size()), "");
    // The date is valid, but the size passed next ends the view at 0x1000, before 0xEC71.
    put(0xEC71, "08/15/12");
    // A view too small to hold the places.
    EXPECT_EQ(firmwareValueFromView(view.data(), 0x1000), "");
}

TEST(FirmwareText, PrintableRule) {
    EXPECT_TRUE(isPrintableFirmwareText("08/15/2012"));
    // Tilde is 0x7E, the top of the range, and 127 is the longest length; 0x7F and 0x1F lie just
    // outside.
    EXPECT_TRUE(isPrintableFirmwareText(std::string(127, '~')));
    EXPECT_FALSE(isPrintableFirmwareText(""));
    EXPECT_FALSE(isPrintableFirmwareText(std::string(128, 'a')));
    EXPECT_FALSE(isPrintableFirmwareText("08/15\x7f"));
    EXPECT_FALSE(isPrintableFirmwareText("08/15\x1f"));
}

}  // namespace
}  // namespace identity
