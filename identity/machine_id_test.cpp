/*
 * Tests md5Hex, AES-128 ECB decryption, the build's cache key and the machine id logic.
 * MachineIdTest installs lambdas reading its own fields as the identity sources and clears the
 * cached id in SetUp and TearDown, so each test sets fields, then calls collectFingerprint,
 * readIdCache or getMachineId. cpuReads counts how often a fingerprint was actually collected.
 * writeCache encrypts a record into the temporary roaming folder in the layout the library reads.
 */
#include "identity/machine_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "identity/crypto.h"
#include "identity/crypto_testing.h"

namespace identity {
namespace {

namespace fs = std::filesystem;

std::string md5Of(const std::string& text) {
    std::string hex;
    EXPECT_TRUE(md5Hex(text.data(), text.size(), hex));
    return hex;
}

TEST(Md5Hex, KnownDigestsInLowercaseHex) {
    EXPECT_EQ(md5Of("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // Shows only that the result repeats for input holding a zero byte.
    EXPECT_EQ(md5Of(std::string("\0\xff", 2)), md5Of(std::string("\0\xff", 2)));
}

TEST(Md5Hex, NullOrEmptyInputLeavesOutputUnchanged) {
    std::string out = "unchanged";
    // A null pointer with a nonzero count and a valid pointer with a zero count both fail.
    EXPECT_FALSE(md5Hex(nullptr, 5, out));
    EXPECT_FALSE(md5Hex("abc", 0, out));
    EXPECT_EQ(out, "unchanged");
}

TEST(Aes128Ecb, DecryptsTheStandardVectorBlockByBlock) {
    // FIPS-197 appendix C.1, twice: ECB decrypts each block on its own.
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    uint8_t in[40], out[40];
    std::memcpy(in, cipher, 16);
    std::memcpy(in + 16, cipher, 16);
    // An eight-byte tail that is not a whole block.
    std::memset(in + 32, 0x77, 8);
    std::memset(out, 0, sizeof out);
    ASSERT_TRUE(aes128EcbDecrypt(key, in, sizeof in, out));
    for (int block = 0; block < 2; ++block)
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out[16 * block + i], 0x11 * i) << block << ":" << i;
    for (int i = 32; i < 40; ++i) EXPECT_EQ(out[i], 0) << "partial block left alone";
}

// The build setting VELMORA_IDCACHE_KEY (by default the key of the platform
// component that writes the file, "zx3cv.bn45m;[]'/") reaches the library
// byte for byte, whatever characters it holds.
TEST(IdCacheKey, IsTheKeyTheBuildWasGiven) {
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char digits[3];
        // Each key byte as two lowercase hex digits, giving 32 characters to compare with the hex
        // form the test build provides.
        std::snprintf(digits, sizeof digits, "%02x", idCacheKey()[i]);
        hex += digits;
    }
    EXPECT_EQ(hex, VELMORA_TEST_IDCACHE_KEY_HEX);
}

// Fixed sources over a temporary roaming folder.
class MachineIdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sources.cpuIdString = [this] {
            // One read per collection, since collectWith calls the cpu source once.
            ++cpuReads;
            return cpu;
        };
        // macFirst answers the cache-name call (false), macAll the fingerprint call (true).
        sources.macAddressString = [this](bool all) { return all ? macAll : macFirst; };
        sources.wmiString = [this] { return wmi; };
        sources.diskSerialString = [this] {
            if (diskThrows) throw std::runtime_error("device gone");
            return disk;
        };
        sources.firmwareString = [this] { return firmware; };
        sources.newRandomGuid = [this](uint8_t out[16]) {
            std::memcpy(out, guid, 16);
            return guidWorks;
        };
        sources.roamingFolder = [this](std::string& out) {
            out = folder;
            return folderWorks;
        };
        // Sources are installed before the cache is cleared, so no id from an earlier test
        // survives.
        setIdentitySourcesForTesting(&sources);
        resetMachineIdForTesting();
    }
    void TearDown() override {
        // Null restores the system sources for later tests.
        setIdentitySourcesForTesting(nullptr);
        resetMachineIdForTesting();
    }

    // Same order as collectWith's concatenation, with the all-adapters string.
    std::string fingerprint() const { return cpu + macAll + wmi + disk + firmware; }
    std::string guidHash() const {
        std::string hex;
        md5Hex(guid, 16, hex);
        return hex;
    }

    // Writes an encrypted record; `size` bytes of it go to the file.
    void writeCache(const std::string& name, const std::string& id, const std::string& hash,
                    size_t size = 256, const uint8_t* key = nullptr) {
        // Rounds size up to whole 16-byte blocks plus one more block, so the cipher text covers at
        // least size bytes: 256 gives 272, 300 gives 320. The 0x5A filler lies past byte 256, so a
        // longer file still starts with a valid record.
        std::vector<uint8_t> plain(size + 15 - (size + 15) % 16 + 16, 0x5A);
        plain[0] = 0x01;
        plain[1] = 0x02;
        std::memset(plain.data() + 2, 0, 96);
        // Ids and hashes longer than their field are cut to 96 and 158 bytes; shorter ones stay
        // zero-ended.
        std::memcpy(plain.data() + 2, id.data(), std::min<size_t>(id.size(), 96));
        std::memset(plain.data() + 98, 0, 158);
        std::memcpy(plain.data() + 98, hash.data(), std::min<size_t>(hash.size(), 158));
        std::vector<uint8_t> cipher(plain.size());
        ASSERT_TRUE(aes128EcbEncryptForTesting(key ? key : idCacheKey(), plain.data(), plain.size(),
                                               cipher.data()));
        std::string path = folder + static_cast<char>(fs::path::preferred_separator) + name;
        // Windows needs the long-path form to create a file past 259 characters.
        if constexpr (fs::path::preferred_separator == '\\')
            if (path.size() > 259) path = "\\\\?\\" + path;
        std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out) << path;
        // Only the first size bytes are written, so size 255 gives a cut-off record.
        out.write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(size));
    }

    IdentitySources sources;
    velmora::testing::TempDir roaming{"velmora_id"};
    // Declared after roaming, so the folder string is taken from an already constructed TempDir.
    const std::string folder = roaming.path().string();
    // Defaults give cpu and adapters only, a score of 2, so a test adding no sources gets the GUID
    // hash.
    std::string cpu = "0f12178bfbff";
    std::string macFirst = "03001A2B3C4D5E";
    std::string macAll = "03001A2B3C4D5E05001A2B3C4D5F";
    std::string wmi;
    std::string disk;
    std::string firmware;
    bool diskThrows = false;
    // Fixed bytes make the random id predictable as guidHash().
    uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    bool guidWorks = true;
    bool folderWorks = true;
    std::atomic<int> cpuReads{0};
};

TEST_F(MachineIdTest, ScoreDecidesBetweenHardwareHashAndRandomId) {
    struct Case {
        const char* cpu;
        const char* mac;
        const char* wmi;
        const char* disk;
        const char* firmware;
        bool random;
    };
    const Case cases[] = {
        {"c", "m", "", "", "", true},      // 2
        {"c", "", "", "", "f", true},      // 2
        {"c", "m", "w", "", "", false},    // 3
        {"", "m", "w", "", "f", false},    // 3
        {"", "", "", "d", "", false},      // any disk value: 10
        {"c", "m", "w", "d", "f", false},  // 11
        {"", "", "", "", "f", true},       // 1
    };
    // Each case sets macAll only; collectFingerprint never reads macFirst.
    for (const Case& c : cases) {
        cpu = c.cpu, macAll = c.mac, wmi = c.wmi, disk = c.disk, firmware = c.firmware;
        // Stale values show both outputs are overwritten.
        std::string hash = "stale", fresh = "stale";
        collectFingerprint(hash, fresh);
        const std::string expectedHash = md5Of(fingerprint());
        EXPECT_EQ(hash, expectedHash) << fingerprint();
        EXPECT_EQ(fresh, c.random ? guidHash() : expectedHash) << fingerprint();
    }
}

TEST_F(MachineIdTest, FingerprintIsTheSourcesInOrderWithAllAdapters) {
    wmi = "W", disk = "D", firmware = "F";
    std::string hash, fresh;
    collectFingerprint(hash, fresh);
    // cpu, all adapters, wmi, disk and firmware, in that order.
    EXPECT_EQ(hash, md5Of("0f12178bfbff03001A2B3C4D5E05001A2B3C4D5FWDF"));
}

TEST_F(MachineIdTest, EmptyFingerprintIsNotHashed) {
    // With wmi, disk and firmware at their empty defaults this empties the fingerprint; hash is
    // cleared rather than left stale, and the score of 0 gives the GUID hash.
    cpu = macAll = "";
    std::string hash = "stale", fresh;
    collectFingerprint(hash, fresh);
    EXPECT_EQ(hash, "");
    EXPECT_EQ(fresh, guidHash());
}

TEST_F(MachineIdTest, GuidLaidOutAsInMemory) {
    // The GUID {12345678-1234-5678-0102-030405060708} is stored least
    // significant byte first in its first three fields.
    cpu = "";
    std::string hash, fresh;
    collectFingerprint(hash, fresh);
    EXPECT_EQ(fresh, md5Of(std::string(
                         "\x78\x56\x34\x12\x34\x12\x78\x56\x01\x02\x03\x04\x05\x06\x07\x08", 16)));
}

TEST_F(MachineIdTest, FailingDiskSourceCountsAsEmpty) {
    // cpu, adapters and wmi score 3 on their own, so the thrown disk error, read as empty, still
    // yields the hardware hash.
    wmi = "w";
    diskThrows = true;
    std::string hash, fresh;
    collectFingerprint(hash, fresh);
    EXPECT_EQ(hash, md5Of(cpu + macAll + wmi));
    EXPECT_EQ(fresh, hash);
}

TEST_F(MachineIdTest, NoRandomIdLeavesTheIdEmptyAndComputesAgain) {
    // The default score of 2 needs a GUID; its failure gives an empty id, which is not kept, so
    // the second call collects again.
    guidWorks = false;
    EXPECT_EQ(getMachineId(), "");
    EXPECT_EQ(cpuReads.load(), 1);
    guidWorks = true;
    EXPECT_EQ(getMachineId(), guidHash());
    EXPECT_EQ(cpuReads.load(), 2);
}

TEST_F(MachineIdTest, ComputedOnceThenCached) {
    // A disk value makes the score 10 and the id the hardware hash; once cached, later source
    // changes are not seen.
    disk = "d";
    const std::string first = getMachineId();
    EXPECT_EQ(first, md5Of(fingerprint()));
    disk = "other";
    EXPECT_EQ(getMachineId(), first);
    EXPECT_EQ(cpuReads.load(), 1);
}

TEST_F(MachineIdTest, ConcurrentFirstCallsComputeOnce) {
    // wmi lifts the score to 3, so every thread expects the hardware hash rather than a GUID hash.
    wmi = "w";
    std::vector<std::thread> threads;
    std::vector<std::string> ids(8);
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = getMachineId(); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(cpuReads.load(), 1);
    for (const std::string& id : ids) EXPECT_EQ(id, md5Of(fingerprint()));
}

TEST_F(MachineIdTest, MatchingCacheFileGivesItsIdEvenOverALowScore) {
    // cpu and adapters only: score 2, which alone would give a random id.
    writeCache(macFirst, "id-from-the-platform", md5Of(fingerprint()));
    EXPECT_EQ(getMachineId(), "id-from-the-platform");
}

TEST_F(MachineIdTest, CacheFileRecordRules) {
    const std::string hash = md5Of("fingerprint");
    struct Case {
        const char* what;
        size_t size;
        std::string fileHash;
        bool accepted;
    };
    const Case cases[] = {
        {"exact record", 256, hash, true},
        {"longer file, valid first record", 300, hash, false},
        {"512 bytes", 512, hash, false},
        {"short file", 255, hash, false},
        {"foreign hash", 256, md5Of("another machine"), false},
        {"hash prefix only", 256, hash.substr(0, 31), false},
        {"hash with more", 256, hash + "0", false},
    };
    for (const Case& c : cases) {
        // Reset before each case so an earlier accepted id does not answer getMachineId.
        resetMachineIdForTesting();
        writeCache("record", "file-id", c.fileHash, c.size);
        // The hash is passed directly; the sources take no part in readIdCache's match.
        EXPECT_EQ(readIdCache("record", hash), c.accepted) << c.what;
        if (c.accepted) {
            // getMachineId returns the stored id without collecting.
            EXPECT_EQ(getMachineId(), "file-id") << c.what;
        }
    }
    // A missing file and a null name both give false.
    EXPECT_FALSE(readIdCache("missing", hash));
    EXPECT_FALSE(readIdCache(nullptr, hash));
}

TEST_F(MachineIdTest, CacheFileUnderAnotherKeyDoesNotMatch) {
    const uint8_t otherKey[16] = {1, 2, 3};
    writeCache("record", "file-id", "", 256, otherKey);
    EXPECT_FALSE(readIdCache("record", ""));
}

TEST_F(MachineIdTest, EmptyHashMatchesAnEmptyHashField) {
    // The zeroed hash field reads as empty and equals the empty hash; the non-empty id makes it a
    // match.
    writeCache("record", "file-id", "");
    EXPECT_TRUE(readIdCache("record", ""));
}

TEST_F(MachineIdTest, CacheFileWithoutIdDoesNotMatch) {
    // The hash matches but the id field is all zero bytes, so no id is given.
    writeCache("record", "", md5Of("x"));
    EXPECT_FALSE(readIdCache("record", md5Of("x")));
}

TEST_F(MachineIdTest, FieldsEndAtTheirSizeWithoutZeroByte) {
    const std::string hash = md5Of("x");
    // An id filling its 96 bytes runs up to the hash field, not into it.
    writeCache("record", std::string(96, 'i'), hash);
    ASSERT_TRUE(readIdCache("record", hash));
    EXPECT_EQ(getMachineId(), std::string(96, 'i'));
}

TEST_F(MachineIdTest, NoAdaptersLooksForMinfo) {
    // With no first adapter getMachineId looks for "minfo"; cpu, wmi and firmware still score 3.
    macFirst = macAll = "";
    wmi = "w";
    firmware = "f";
    writeCache("minfo", "minfo-id", md5Of(fingerprint()));
    EXPECT_EQ(getMachineId(), "minfo-id");
}

TEST_F(MachineIdTest, CacheNamedAfterTheFirstAdapterOnly) {
    // Neither file carries the first adapter's name, so neither is read, and the default score of
    // 2 gives the GUID hash.
    writeCache(macAll, "all-adapters-id", md5Of(fingerprint()));
    writeCache("minfo", "minfo-id", md5Of(fingerprint()));
    EXPECT_EQ(getMachineId(), guidHash());
}

TEST_F(MachineIdTest, PathsOver259CharactersCountAsNoFile) {
    const std::string hash = md5Of("x");
    // Example: a 20-character folder gives room 238; folder, separator and 238 characters make
    // 259, accepted, while 239 characters make 260, rejected.
    const size_t room = 259 - folder.size() - 1;  // the name that makes exactly 259
    // Keeps the longer name within 255 characters.
    ASSERT_LE(room + 1, 255u) << "temporary folder path too short for this test";
    const std::string fits(room, 'n');
    const std::string over(room + 1, 'o');
    writeCache(fits, "fits-id", hash);
    writeCache(over, "over-id", hash);
    EXPECT_TRUE(readIdCache(fits.c_str(), hash));
    EXPECT_FALSE(readIdCache(over.c_str(), hash));
}

TEST_F(MachineIdTest, NoRoamingFolderMeansNoFile) {
    writeCache("record", "file-id", md5Of("x"));
    // The file exists, but the folder source reports failure, so no path is ever built.
    folderWorks = false;
    EXPECT_FALSE(readIdCache("record", md5Of("x")));
}

}  // namespace
}  // namespace identity
