#include "netmod/marshal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "common/testing/hex.h"

namespace tafNetMod {
namespace {

constexpr auto Hex = [](std::string_view text) { return velmora::testing::ToHex(text); };

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::string Written(const BlockBuffer& b) {
    return std::string(b.data(), b.size());
}

// A message made of one value of any kind, for frame and encoding tests.
template <class T>
struct One : Marshallable {
    T value{};
    void marshal(Pack& p) const override { PushValue(p, value); }
    void unmarshal(Unpack& up) override { PopValue(up, value); }
};

struct Empty : Marshallable {
    void marshal(Pack&) const override {}
    void unmarshal(Unpack&) override {}
};

TEST(Frame, EmptyMessageIsTheTenByteHeader) {
    EXPECT_EQ(Hex(PackMessage(Empty{}, 0x81502)), "0A 00 00 00 02 15 08 00 C8 00");
}

TEST(Frame, LengthCountsTheHeaderAndUnpackReturnsTheFieldAsWritten) {
    One<std::string> msg;
    msg.value = "abc";
    const std::string frame = PackMessage(msg, 0x81802);
    EXPECT_EQ(Hex(frame), "0F 00 00 00 02 18 08 00 C8 00 03 00 61 62 63");
    EXPECT_EQ(FrameUri(frame), 0x81802u);

    One<std::string> back;
    uint16_t code = 0;
    bool read_error = true;
    EXPECT_EQ(UnpackMessage(frame, back, code, &read_error), 15u);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(back.value, "abc");
    EXPECT_FALSE(read_error);

    // The length field is reported, not checked against the data.
    std::string lying = frame;
    lying[0] = 0x7F;
    EXPECT_EQ(UnpackMessage(lying, back, code), 0x7Fu);
    EXPECT_EQ(back.value, "abc");
}

TEST(Frame, UriOfShortData) {
    EXPECT_EQ(FrameUri(""), 0u);
    EXPECT_EQ(FrameUri(Bytes({1, 2, 3, 4, 5, 6, 7})), 0u);
    EXPECT_EQ(FrameUri(Bytes({1, 2, 3, 4, 0x23, 0x58, 0x02, 0})), 0x25823u);
}

TEST(Frame, EmptyOrShortReplyLeavesZeros) {
    One<uint32_t> msg;
    msg.value = 9;
    uint16_t code = 7;
    bool read_error = false;
    EXPECT_EQ(UnpackMessage("", msg, code, &read_error), 0u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(msg.value, 0u);
    EXPECT_TRUE(read_error);
}

TEST(Encoding, ValueKinds) {
    auto encode = [](auto value) {
        BlockBuffer b;
        Pack p(b);
        PushValue(p, value);
        EXPECT_FALSE(p.error());
        return Hex(Written(b));
    };
    EXPECT_EQ(encode(uint8_t{0xAB}), "AB");
    EXPECT_EQ(encode(true), "01");
    EXPECT_EQ(encode(false), "00");
    EXPECT_EQ(encode(uint16_t{0x1234}), "34 12");
    EXPECT_EQ(encode(uint32_t{0x12345678}), "78 56 34 12");
    EXPECT_EQ(encode(uint64_t{0x0102030405060708}), "08 07 06 05 04 03 02 01");
    EXPECT_EQ(encode(std::string("abc")), "03 00 61 62 63");
    EXPECT_EQ(encode(std::string()), "00 00");
    EXPECT_EQ(encode(std::vector<uint16_t>{1, 2}), "02 00 00 00 01 00 02 00");
    EXPECT_EQ(encode(std::vector<std::string>{"a", ""}), "02 00 00 00 01 00 61 00 00");
    // Map entries go out in key order.
    EXPECT_EQ(encode(std::map<uint8_t, uint32_t>{{9, 1}, {3, 2}}),
              "02 00 00 00 03 02 00 00 00 09 01 00 00 00");
}

TEST(Encoding, AnyNonZeroByteReadsAsTrue) {
    const std::string data = Bytes({0, 1, 0x80});
    Unpack up(data.data(), data.size());
    EXPECT_FALSE(up.PopBool());
    EXPECT_TRUE(up.PopBool());
    EXPECT_TRUE(up.PopBool());
    EXPECT_FALSE(up.error());
}

TEST(Encoding, OverlongStringIsWrittenEmptyWithTheErrorFlag) {
    BlockBuffer b;
    Pack p(b);
    p.PushString(std::string(65535, 'x'));
    EXPECT_FALSE(p.error());
    EXPECT_EQ(b.size(), 2u + 65535u);

    BlockBuffer b2;
    Pack p2(b2);
    p2.PushString(std::string(65536, 'x'));
    p2.PushU8(7);  // later values still go out
    EXPECT_TRUE(p2.error());
    EXPECT_EQ(Hex(Written(b2)), "00 00 07");
}

TEST(Decoding, ShortValueYieldsZeroAndLeavesTheBytes) {
    const std::string data = Bytes({0x01, 0x02, 0x03});
    Unpack up(data.data(), data.size());
    EXPECT_EQ(up.PopU32(), 0u);
    EXPECT_TRUE(up.error());
    EXPECT_EQ(up.remaining(), 3u);
    EXPECT_EQ(up.PopU16(), 0x0201);  // still read after the failure
    EXPECT_EQ(up.remaining(), 1u);
    EXPECT_EQ(up.PopU64(), 0u);
    EXPECT_EQ(up.PopU8(), 3);
    EXPECT_EQ(up.PopU8(), 0);
}

TEST(Decoding, StringCountBeyondTheDataIsCut) {
    const std::string data = Bytes({10, 0, 'w', 'x', 'y', 'z'});
    Unpack up(data.data(), data.size());
    EXPECT_EQ(up.PopString(), "wxyz");
    EXPECT_TRUE(up.error());
    EXPECT_EQ(up.remaining(), 0u);
}

TEST(Decoding, MapKeepsTheFirstOfTwoEqualKeys) {
    const std::string data = Bytes({3, 0, 0, 0, 5, 1, 0, 0, 0, 5, 2, 0, 0, 0, 4, 3, 0, 0, 0});
    Unpack up(data.data(), data.size());
    std::map<uint8_t, uint32_t> m;
    PopValue(up, m);
    EXPECT_FALSE(up.error());
    EXPECT_EQ(up.remaining(), 0u);
    EXPECT_EQ(m, (std::map<uint8_t, uint32_t>{{4, 3}, {5, 1}}));
}

TEST(Decoding, ShortCountYieldsNoElements) {
    const std::string data = Bytes({2, 0, 0});
    Unpack up(data.data(), data.size());
    std::vector<uint16_t> v{7};
    PopValue(up, v);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(up.error());
}

// A count far beyond the data stops at the end of the data: no huge
// allocation, no long loop; what was there is kept.
TEST(Decoding, HostileCountsStopAtTheEndOfTheData) {
    {
        const std::string data = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 2, 0, 3});
        Unpack up(data.data(), data.size());
        std::vector<uint16_t> v;
        PopValue(up, v);
        EXPECT_EQ(v, (std::vector<uint16_t>{1, 2}));
        EXPECT_TRUE(up.error());
        EXPECT_LE(v.capacity(), 4u);
    }
    {
        const std::string data = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 'a'});
        Unpack up(data.data(), data.size());
        std::vector<std::string> v;
        PopValue(up, v);
        EXPECT_EQ(v, (std::vector<std::string>{"a"}));
        EXPECT_TRUE(up.error());
    }
    {
        const std::string data = Bytes({0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 0, 0, 0, 2});
        Unpack up(data.data(), data.size());
        std::map<uint8_t, uint32_t> m;
        PopValue(up, m);
        EXPECT_EQ(m, (std::map<uint8_t, uint32_t>{{1, 2}}));
        EXPECT_TRUE(up.error());
        EXPECT_EQ(up.remaining(), 1u);
    }
    {
        // Vector of empty strings: each element needs 2 bytes.
        const std::string data(4 + 2 * 1000, '\0');
        std::string hostile = data;
        hostile[0] = hostile[1] = hostile[2] = hostile[3] = '\xFF';
        Unpack up(hostile.data(), hostile.size());
        std::vector<std::string> v;
        PopValue(up, v);
        EXPECT_EQ(v.size(), 1000u);
        EXPECT_TRUE(up.error());
    }
}

TEST(BlockBufferTest, GrowsByWholeBlocks) {
    const struct {
        size_t first;
        size_t second;
        size_t blocks;
    } cases[] = {
        {0, 0, 0},     {1, 0, 1},     {4096, 0, 1},  {4097, 0, 2},
        {10, 5000, 2}, {4000, 96, 1}, {4000, 97, 2},
    };
    for (const auto& c : cases) {
        BlockBuffer b;
        std::string first(c.first, 'a');
        std::string second(c.second, 'b');
        ASSERT_TRUE(b.Append(first.data(), first.size()));
        ASSERT_TRUE(b.Append(second.data(), second.size()));
        EXPECT_EQ(b.capacity_blocks(), c.blocks) << c.first << "+" << c.second;
        EXPECT_EQ(Written(b), first + second);
    }
}

TEST(BlockBufferTest, ReserveAllocatesExactlyTheMissingBlocks) {
    BlockBuffer b;
    EXPECT_TRUE(b.Reserve(0));
    EXPECT_EQ(b.capacity_blocks(), 0u);
    EXPECT_TRUE(b.Reserve(1));
    EXPECT_EQ(b.capacity_blocks(), 1u);
    BlockBuffer c;
    EXPECT_TRUE(c.Reserve(4097));
    EXPECT_EQ(c.capacity_blocks(), 2u);
    EXPECT_TRUE(c.Reserve(8192));  // fits: nothing new
    EXPECT_EQ(c.capacity_blocks(), 2u);
}

TEST(BlockBufferTest, RefusesToPassTheBlockLimitAndStaysUnchanged) {
    BlockBuffer b;
    ASSERT_TRUE(b.Append("xy", 2));
    EXPECT_FALSE(b.Reserve(BlockBuffer::kMaxBlocks * BlockBuffer::kBlockSize));
    EXPECT_FALSE(b.Reserve(SIZE_MAX));
    EXPECT_EQ(b.capacity_blocks(), 1u);
    EXPECT_EQ(Written(b), "xy");
    EXPECT_TRUE(b.Reserve(BlockBuffer::kMaxBlocks * BlockBuffer::kBlockSize - 2));
    EXPECT_EQ(b.capacity_blocks(), BlockBuffer::kMaxBlocks);
    EXPECT_EQ(Written(b), "xy");

    // A writer over a full buffer drops what does not fit and flags it.
    {
        const std::string filler(BlockBuffer::kMaxBlocks * BlockBuffer::kBlockSize - 3, '\0');
        ASSERT_TRUE(b.Append(filler.data(), filler.size()));
    }
    Pack p(b);
    p.PushU16(0x0102);
    EXPECT_TRUE(p.error());
    EXPECT_EQ(b.size(), BlockBuffer::kMaxBlocks * BlockBuffer::kBlockSize - 1);
    p.PushU8(9);  // still fits
    EXPECT_EQ(b.size(), BlockBuffer::kMaxBlocks * BlockBuffer::kBlockSize);
    EXPECT_EQ(b.data()[b.size() - 1], 9);
}

TEST(BlockBufferTest, ReplaceAtStart) {
    const char four[4] = {'W', 'X', 'Y', 'Z'};
    const struct {
        std::string before;
        std::string after;
    } cases[] = {{"", "WXYZ"}, {"ab", "WXYZ"}, {"abcd", "WXYZ"}, {"abcdef", "WXYZef"}};
    for (const auto& c : cases) {
        BlockBuffer b;
        ASSERT_TRUE(b.Append(c.before.data(), c.before.size()));
        EXPECT_TRUE(b.ReplaceAtStart(four));
        EXPECT_EQ(Written(b), c.after) << c.before;
    }
}

TEST(BlockBufferTest, CountersFollowTheBlocksHeld) {
    const uint64_t base = BlockBuffer::BlocksInUse();
    {
        BlockBuffer a;
        BlockBuffer b;
        ASSERT_TRUE(a.Reserve(1));
        ASSERT_TRUE(b.Reserve(3 * 4096));
        EXPECT_EQ(BlockBuffer::BlocksInUse(), base + 4);
        EXPECT_GE(BlockBuffer::PeakBlocks(), base + 4);
        ASSERT_TRUE(a.Reserve(4097));  // 1 block more
        EXPECT_EQ(BlockBuffer::BlocksInUse(), base + 5);
    }
    EXPECT_EQ(BlockBuffer::BlocksInUse(), base);
    EXPECT_GE(BlockBuffer::PeakBlocks(), base + 5);
}

// Requests are built on any host thread: the counters must not lose updates.
TEST(BlockBufferTest, CountersStayExactUnderConcurrentUse) {
    const uint64_t base = BlockBuffer::BlocksInUse();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                One<std::vector<uint32_t>> msg;
                msg.value.assign(i % 2 ? 3 : 1500, 5u);  // one block, then two
                (void)PackMessage(msg, 1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(BlockBuffer::BlocksInUse(), base);
    EXPECT_GE(BlockBuffer::PeakBlocks(), base + 1);
}

TEST(MarshallableTest, TraceWritesTheBaseText) {
    std::ostringstream os;
    Empty{}.trace(os) << "|";
    EXPECT_EQ(os.str(), "trace Marshallable [ not immplement ]|");
}

}  // namespace
}  // namespace tafNetMod
