/*
 * Tests a tagged binary codec. JceWriter appends fields, each led by a head that packs a tag and a
 * type code. JceReader finds fields by tag in an attached buffer and decodes them into integers,
 * doubles, strings, byte arrays, vectors, maps and any struct type that supplies writeTo and
 * readFrom. Writer cases pin exact bytes, while reader cases decode those forms back, round-trip
 * every kind and pin the exact text of each exception. The hostile-input cases feed forged
 * lengths, counts and deep nesting, and check that the reader throws or reports absence while its
 * position stays inside the buffer.
 */
#include "codec/jce.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/testing/hex.h"

namespace {

// Test vectors are written as spaced hex pairs and turned into raw bytes here.
constexpr auto Hex = [](std::string_view text) { return velmora::testing::FromHex(text); };

using taf::JceReader;
using taf::JceWriter;

// Copies exactly size() bytes from the writer's buffer, so embedded zero bytes survive and spare
// capacity is left out.
std::string Bytes(const JceWriter& w) {
    return std::string(w.data(), w.size());
}

// Runs one write on a fresh writer, so each table case starts from an empty buffer.
std::string Written(const std::function<void(JceWriter&)>& fn) {
    JceWriter w;
    fn(w);
    return Bytes(w);
}

// Minimal struct with one required Int32 at tag 0; the codec frames it between a struct-open head
// and a struct-close head.
struct OneInt {
    int32_t v = 0;
    void writeTo(JceWriter& w) const { w.write(v, 0); }
    void readFrom(JceReader& r) {
        v = 0;
        r.read(v, 0, true);
    }
};

struct Empty {
    void writeTo(JceWriter&) const {}
    void readFrom(JceReader&) {}
};

// Catches the exception of class E and returns its message ("" if none).
template <class E, class F>
std::string ThrownMessage(F&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    // Reached only when fn returns normally; an exception of any class other than E propagates to
    // the test.
    return "";
}

// ------------------------------------------------------------------ writer

TEST(JceWriter, WorkedBytes) {
    // The head byte's high nibble is the tag and its low nibble the type, so "300 at 3" gives 31
    // (tag 3, type 1) then 01 2C, the two-byte value 300. Integers shrink to the narrowest width
    // that holds them, and zero takes type 12 with no payload, so "0 at 3" is the single byte 3C.
    // A tag of 15 or more sets the high nibble to F and adds a tag byte, so "5 at 20" is F0 14 05.
    const struct {
        const char* what;
        std::function<void(JceWriter&)> write;
        const char* hex;
    } cases[] = {
        {"0 at 3", [](JceWriter& w) { w.write(0, 3); }, "3C"},
        {"1 at 0", [](JceWriter& w) { w.write(1, 0); }, "00 01"},
        {"-1 at 4", [](JceWriter& w) { w.write(-1, 4); }, "40 FF"},
        {"300 at 3", [](JceWriter& w) { w.write(300, 3); }, "31 01 2C"},
        {"70000 at 1", [](JceWriter& w) { w.write(70000, 1); }, "12 00 01 11 70"},
        {"2^31 at 0", [](JceWriter& w) { w.write(int64_t{2147483648LL}, 0); },
         "03 00 00 00 00 80 00 00 00"},
        {"5 at 20", [](JceWriter& w) { w.write(5, 20); }, "F0 14 05"},
        {"abc at 1", [](JceWriter& w) { w.write("abc", 1); }, "16 03 61 62 63"},
        {"empty bytes at 7", [](JceWriter& w) { w.write(taf::JceBytes{}, 7); }, "7D 00 0C"},
        {"bytes 01 02 at 7",
         [](JceWriter& w) {
             // A byte array is type 13, then an inner head 00, then its length as a tag-0 integer,
             // then the raw bytes; an empty array writes its length as the zero form 0C.
             w.write(taf::JceBytes{1, 2}, 7);
         },
         "7D 00 00 02 01 02"},
        {"struct {1} at 0", [](JceWriter& w) { w.write(OneInt{1}, 0); }, "0A 00 01 0B"},
        // heads around the one/two byte boundary
        {"head 14", [](JceWriter& w) { w.writeHead(taf::JceType::Int32, 14); }, "E2"},
        {"head 15", [](JceWriter& w) { w.writeHead(taf::JceType::Int32, 15); }, "F2 0F"},
        {"head 255", [](JceWriter& w) { w.writeHead(taf::JceType::Text1, 255); }, "F6 FF"},
        // narrowing boundaries
        {"-128", [](JceWriter& w) { w.write(-128, 0); }, "00 80"},
        {"127", [](JceWriter& w) { w.write(127, 0); }, "00 7F"},
        {"-129", [](JceWriter& w) { w.write(-129, 0); }, "01 FF 7F"},
        {"128", [](JceWriter& w) { w.write(128, 0); }, "01 00 80"},
        {"-32768", [](JceWriter& w) { w.write(-32768, 0); }, "01 80 00"},
        {"32767", [](JceWriter& w) { w.write(32767, 0); }, "01 7F FF"},
        {"32768", [](JceWriter& w) { w.write(32768, 0); }, "02 00 00 80 00"},
        {"int32 min", [](JceWriter& w) { w.write(int64_t{INT32_MIN}, 0); }, "02 80 00 00 00"},
        {"int32 max", [](JceWriter& w) { w.write(int64_t{INT32_MAX}, 0); }, "02 7F FF FF FF"},
        {"int64 -2^31-1", [](JceWriter& w) { w.write(int64_t{-2147483649LL}, 0); },
         "03 FF FF FF FF 7F FF FF FF"},
        {"int64 5", [](JceWriter& w) { w.write(int64_t{5}, 0); }, "00 05"},
        {"int16 5", [](JceWriter& w) { w.write(int16_t{5}, 0); }, "00 05"},
        {"int8 0 at 15", [](JceWriter& w) { w.write(int8_t{0}, 15); }, "FC 0F"},
        {"double 0.0 at 1", [](JceWriter& w) { w.write(0.0, 1); }, "15 00 00 00 00 00 00 00 00"},
        {"double 1.5", [](JceWriter& w) { w.write(1.5, 0); }, "05 3F F8 00 00 00 00 00 00"},
        {"empty string", [](JceWriter& w) { w.write("", 2); }, "26 00"},
        {"empty list at 10", [](JceWriter& w) { w.write(std::vector<std::string>{}, 10); },
         "A9 0C"},
        {"empty list at 16", [](JceWriter& w) { w.write(std::vector<std::string>{}, 16); },
         "F9 10 0C"},
        {"list of strings",
         [](JceWriter& w) {
             // A list is type 9, then its count as a tag-0 integer, then each element at tag 0;
             // the empty-string element is 06 00.
             w.write(std::vector<std::string>{"a", ""}, 1);
         },
         "19 00 02 06 01 61 06 00"},
        {"list of structs",
         [](JceWriter& w) {
             // Each struct element is framed by 0A and 0B; the element {0} holds only the zero
             // form 0C.
             w.write(std::vector<OneInt>{{0}, {2}}, 0);
         },
         "09 00 02 0A 0C 0B 0A 00 02 0B"},
        {"map in key order",
         [](JceWriter& w) {
             // Entries come out in std::map order, so "a" precedes "b" even though it is listed
             // second; keys go at tag 0 and values at tag 1.
             w.write(std::map<std::string, std::string>{{"b", "2"}, {"a", ""}}, 9);
         },
         "98 00 02 06 01 61 16 00 06 01 62 16 01 32"},
    };
    // The comparison is on raw bytes, and the case name is streamed into any failure message.
    for (const auto& c : cases) EXPECT_EQ(Written(c.write), Hex(c.hex)) << c.what;
}

TEST(JceWriter, ByteArrayCountIsNarrowed) {
    JceWriter w;
    // 200 is above the one-byte signed maximum of 127, so after the inner head 00 the count takes
    // the two-byte form 01 00 C8.
    w.write(taf::JceBytes(200, 'x'), 0);
    ASSERT_EQ(w.size(), 5u + 200u);
    EXPECT_EQ(Bytes(w).substr(0, 5), Hex("0D 00 01 00 C8"));
}

TEST(JceWriter, StringFormsSwitchAfter255Bytes) {
    JceWriter w;
    // Up to 255 bytes, a string uses type 6 with a one-byte length.
    w.write(std::string(255, 'a'), 0);
    EXPECT_EQ(w.size(), 2u + 255u);
    EXPECT_EQ(Bytes(w).substr(0, 2), Hex("06 FF"));
    w.clear();
    // At 256 bytes it switches to type 7 with a four-byte length, costing three more head bytes.
    w.write(std::string(256, 'a'), 0);
    EXPECT_EQ(w.size(), 5u + 256u);
    EXPECT_EQ(Bytes(w).substr(0, 5), Hex("07 00 00 01 00"));
}

TEST(JceWriter, StringLimitIsInclusiveAndOverLongAppendsNothing) {
    const std::string big(taf::kJceMaxStringLength + 1, 'z');
    JceWriter w;
    w.write(1, 0);
    // The limit is checked before anything is appended: the failed write throws
    // JceDecodeInvalidValue and leaves the earlier field 00 01 in place.
    const std::string msg = ThrownMessage<taf::JceDecodeInvalidValue>([&] { w.write(big, 3); });
    EXPECT_EQ(msg, "invalid string size, tag: 3, size: 104857601");
    EXPECT_EQ(Bytes(w), Hex("00 01"));

    w.clear();
    // Exactly kJceMaxStringLength bytes is accepted; that length, one less than the 104857601
    // refused above, appears as 06 40 00 00 after the Text4 head.
    w.write(std::string_view(big).substr(0, taf::kJceMaxStringLength), 0);
    EXPECT_EQ(w.size(), 5u + taf::kJceMaxStringLength);
    EXPECT_EQ(Bytes(w).substr(0, 5), Hex("07 06 40 00 00"));
}

TEST(JceWriter, GrowsToTwiceTheNeededSizeAndClearKeepsStorage) {
    JceWriter w;
    EXPECT_EQ(w.capacity(), 0u);
    w.write(1, 0);  // head byte: needs 1 -> 2; value byte fits
    EXPECT_EQ(w.capacity(), 2u);
    w.write(300, 1);  // head needs 3 -> 6; two bytes fit
    EXPECT_EQ(w.capacity(), 6u);
    w.write("abcdefgh", 2);  // head 6, length 7, 8 bytes need 15 -> 30
    EXPECT_EQ(w.capacity(), 30u);
    EXPECT_EQ(w.size(), 15u);

    // The storage address is saved so the next write after clear can be shown to reuse the same
    // block rather than reallocate.
    const char* storage = w.data();
    w.clear();
    EXPECT_EQ(w.size(), 0u);
    w.write(7, 0);
    // clear resets only the size; the pointer and the capacity of 30 stay.
    EXPECT_EQ(w.data(), storage);
    EXPECT_EQ(w.capacity(), 30u);
    EXPECT_EQ(Bytes(w), Hex("00 07"));
}

// ------------------------------------------------------------------ reader

TEST(JceReader, WorkedBytesDecodeBack) {
    {
        // Tag 20 is read back from its two-byte head form, and the position lands after all three
        // bytes.
        const std::string b = Hex("F0 14 05");
        JceReader r(b.data(), uint32_t(b.size()));
        int32_t v = 0;
        r.read(v, 20, true);
        EXPECT_EQ(v, 5);
        EXPECT_EQ(r.position(), 3u);
    }
    {
        // Reading tag 3 skips the tag-0 integer and the tag-1 string, then meets the zero form 3C,
        // which overwrites 99 with 0.
        const std::string b = Hex("00 01 16 03 61 62 63 3C");
        JceReader r(b.data(), uint32_t(b.size()));
        int32_t v = 99;
        r.read(v, 3, true);
        EXPECT_EQ(v, 0);
    }
    // Every stored width sign-extends into int64: 00 FF is a one-byte -1, and 0C is zero with no
    // payload.
    const struct {
        const char* hex;
        int64_t want;
    } ints[] = {{"00 FF", -1},
                {"01 FF FF", -1},
                {"02 FF FF FF FE", -2},
                {"0C", 0},
                {"01 80 00", -32768},
                {"02 00 01 11 70", 70000},
                {"03 00 00 00 00 80 00 00 00", 2147483648LL},
                {"03 80 00 00 00 00 00 00 00", INT64_MIN}};
    for (const auto& c : ints) {
        const std::string b = Hex(c.hex);
        JceReader r(b.data(), uint32_t(b.size()));
        int64_t v = 7;
        r.read(v, 0, true);
        EXPECT_EQ(v, c.want) << c.hex;
        // When the value fits in 32 bits, the same bytes are also read into an int32, covering the
        // one-, two- and four-byte forms and the zero form.
        if (c.want >= INT32_MIN && c.want <= INT32_MAX) {
            // attach restarts at the beginning of the buffer, so the second read sees the same
            // field.
            r.attach(b.data(), uint32_t(b.size()));
            int32_t v32 = 7;
            r.read(v32, 0, true);
            EXPECT_EQ(v32, c.want) << c.hex;
        }
    }
}

TEST(JceReader, RoundTripOfEveryWrittenKind) {
    JceWriter w;
    w.write(int8_t{-5}, 0);
    w.write(int16_t{-300}, 1);
    w.write(int32_t{70000}, 2);
    w.write(int64_t{-5000000000LL}, 3);
    w.write(2.25, 4);
    w.write(std::string(300, 'q'), 5);
    w.write(taf::JceBytes{'\0', '\xff', 'a'}, 6);
    w.write(std::vector<std::string>{"x", "yy"}, 7);
    w.write(std::map<std::string, std::string>{{"k", "v"}, {"", "e"}}, 8);
    w.write(std::vector<OneInt>{{1}, {-1}}, 20);
    // Tag 255 is the largest tag an extended head byte holds; this struct's head is FA FF.
    w.write(OneInt{123456}, 255);

    JceReader r(w.data(), w.size());
    int8_t a = 0;
    int16_t b = 0;
    int32_t c = 0;
    int64_t d = 0;
    double e = 0;
    std::string f = "old";
    taf::JceBytes g;
    std::vector<std::string> h;
    // The targets start non-empty, so "old" and the stale entry must be replaced by the reads, not
    // merged with them.
    std::map<std::string, std::string> m{{"stale", "x"}};
    std::vector<OneInt> l;
    OneInt s;
    // Reads go in ascending tag order, matching the way the reader seeks only forward.
    r.read(a, 0, true);
    r.read(b, 1, true);
    r.read(c, 2, true);
    r.read(d, 3, true);
    r.read(e, 4, true);
    r.read(f, 5, true);
    r.read(g, 6, true);
    r.read(h, 7, true);
    r.read(m, 8, true);
    r.read(l, 20, true);
    r.read(s, 255, true);
    EXPECT_EQ(a, -5);
    EXPECT_EQ(b, -300);
    EXPECT_EQ(c, 70000);
    EXPECT_EQ(d, -5000000000LL);
    EXPECT_EQ(e, 2.25);
    EXPECT_EQ(f, std::string(300, 'q'));
    EXPECT_EQ(g, (taf::JceBytes{'\0', '\xff', 'a'}));
    EXPECT_EQ(h, (std::vector<std::string>{"x", "yy"}));
    // The map equals one holding only the decoded entries, so the stale key was discarded.
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"", "e"}, {"k", "v"}}));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].v, -1);
    EXPECT_EQ(s.v, 123456);
    // Every byte was consumed, so no field was left unread or overrun.
    EXPECT_EQ(r.position(), r.length());
}

TEST(JceReader, AbsentFields) {
    const std::string b = Hex("10 01 30 03");  // tag 1 = 1, tag 3 = 3
    JceReader r(b.data(), uint32_t(b.size()));
    int32_t v = 42;
    // An optional read of an absent tag leaves v at 42 and throws nothing.
    r.read(v, 0, false);
    EXPECT_EQ(v, 42);  // optional and absent: untouched
    // The required read of tag 2 passes tag 1 and stops at tag 3, the first higher tag, then
    // reports absence.
    EXPECT_EQ(ThrownMessage<taf::JceDecodeRequireNotExist>([&] { r.read(v, 2, true); }),
              "require field not exist, tag: 2");
    // The message for an int8 target ends with a period and the one for int32 does not; the test
    // pins both exactly.
    int8_t c = 0;
    r.attach(b.data(), uint32_t(b.size()));
    EXPECT_EQ(ThrownMessage<taf::JceDecodeRequireNotExist>([&] { r.read(c, 5, true); }),
              "require field not exist, tag: 5.");
    r.attach(b.data(), uint32_t(b.size()));
    EXPECT_EQ(ThrownMessage<taf::JceDecodeRequireNotExist>([&] { r.read(v, 5, true); }),
              "require field not exist, tag: 5");

    // Fields are found in ascending order only: after tag 3, tag 1 is gone.
    r.attach(b.data(), uint32_t(b.size()));
    r.read(v, 3, true);
    EXPECT_EQ(v, 3);
    // seekTag moves only forward from the current position, so once past tag 3 the earlier tag 1
    // cannot be found.
    EXPECT_FALSE(r.seekTag(1));
}

TEST(JceReader, RequiredTagZeroInEmptyStructFindsStructClose) {
    // The close head 0B carries tag 0 in its high nibble, so seeking the required tag 0 inside the
    // struct lands on it and reports a type mismatch with type 11 rather than an absent field.
    const std::string b = Hex("0A 0B");
    JceReader r(b.data(), uint32_t(b.size()));
    OneInt s;
    EXPECT_EQ(ThrownMessage<taf::JceDecodeMismatch>([&] { r.read(s, 0, true); }),
              "read 'Int32' type mismatch, tag: 0, get type: 11.");
}

TEST(JceReader, TypeMismatchMessages) {
    // Each case stores a field at tag 3 with a type the target cannot take; the number after "get
    // type" is the head's low nibble.
    const struct {
        const char* hex;
        std::function<void(JceReader&)> read;
        const char* message;
    } cases[] = {
        {"36 00",
         [](JceReader& r) {
             int8_t v;
             r.read(v, 3, true);
         },
         "read 'Char' type mismatch, tag: 3, get type: 6."},
        {"32 00 00 00 00",
         [](JceReader& r) {
             int16_t v;
             r.read(v, 3, true);
         },
         "read 'Short' type mismatch, tag: 3, get type: 2."},
        {"33 00 00 00 00 00 00 00 00",
         [](JceReader& r) {
             int32_t v;
             r.read(v, 3, true);
         },
         "read 'Int32' type mismatch, tag: 3, get type: 3."},
        {"35 00 00 00 00 00 00 00 00",
         [](JceReader& r) {
             int64_t v;
             r.read(v, 3, true);
         },
         "read 'Int64' type mismatch, tag: 3, get type: 5."},
        {"30 01",
         [](JceReader& r) {
             std::string v;
             r.read(v, 3, true);
         },
         "read 'string' type mismatch, tag: 3, get type: 0."},
        {"36 00",
         [](JceReader& r) {
             std::vector<std::string> v;
             r.read(v, 3, true);
         },
         "read 'vector' type mismatch, tag: 3, get type: 6."},
        {"39 0C",
         [](JceReader& r) {
             std::map<std::string, std::string> v;
             r.read(v, 3, true);
         },
         "read 'map' type mismatch, tag: 3, get type: 9."},
        {"39 0C",
         [](JceReader& r) {
             OneInt v;
             r.read(v, 3, true);
         },
         "read 'struct' type mismatch, tag: 3, get type: 9."},
        {"36 00",
         [](JceReader& r) {
             // A byte array accepts only the list type 9 or type 13, so a string of type 6 is
             // refused with a shorter message.
             taf::JceBytes v;
             r.read(v, 3, true);
         },
         "type mismatch, tag: 3, type: 6"},
        {"3D 06 00",
         [](JceReader& r) {
             // Type 13 whose inner head has type 6 instead of 0 is refused, and both codes appear
             // in the message.
             taf::JceBytes v;
             r.read(v, 3, true);
         },
         "type mismatch, tag: 3, type: 13, 6"},
        {"36 00",
         [](JceReader& r) {
             double v;
             r.read(v, 3, true);
         },
         "read 'Double' type mismatch, tag: 3, get type: 6."},
    };
    for (const auto& c : cases) {
        const std::string b = Hex(c.hex);
        JceReader r(b.data(), uint32_t(b.size()));
        EXPECT_EQ(ThrownMessage<taf::JceDecodeMismatch>([&] { c.read(r); }), c.message) << c.hex;
    }
}

TEST(JceReader, InvalidValueMessages) {
    const struct {
        const char* hex;
        std::function<void(JceReader&)> read;
        const char* message;
    } cases[] = {
        {"27 06 40 00 01",
         [](JceReader& r) {
             std::string v;
             r.read(v, 2, true);
         },
         "invalid string size, tag: 2, size: 104857601"},
        {"27 FF FF FF FF",
         [](JceReader& r) {
             std::string v;
             r.read(v, 2, true);
         },
         "invalid string size, tag: 2, size: -1"},
        {"29 00 FF",
         [](JceReader& r) {
             taf::JceBytes v;
             r.read(v, 2, true);
         },
         "invalid size, tag: 2, type: 9, size: -1"},
        {"2D 00 00 FE",
         [](JceReader& r) {
             taf::JceBytes v;
             r.read(v, 2, true);
         },
         "invalid size, tag: 2, type: 13, 0, size: -2"},
        {"29 00 FD",
         [](JceReader& r) {
             std::vector<std::string> v;
             r.read(v, 2, true);
         },
         "invalid size, tag: 2, type: 9, size: -3"},
        {"29 00 FD",
         [](JceReader& r) {
             std::vector<OneInt> v;
             r.read(v, 2, true);
         },
         "invalid size, tag: 2, type: 9, size: -3"},
        {"28 00 FF",
         [](JceReader& r) {
             std::map<std::string, std::string> v;
             r.read(v, 2, true);
         },
         "invalid map, tag: 2, size: -1"},
    };
    for (const auto& c : cases) {
        const std::string b = Hex(c.hex);
        JceReader r(b.data(), uint32_t(b.size()));
        EXPECT_EQ(ThrownMessage<taf::JceDecodeInvalidValue>([&] { c.read(r); }), c.message)
            << c.hex;
    }
}

TEST(JceReader, LongestStringIsAccepted) {
    // The Text4 head carries exactly the maximum length and the payload follows, so the boundary
    // is inclusive on read as well.
    std::string b = Hex("07 06 40 00 00");
    b.append(taf::kJceMaxStringLength, 's');
    JceReader r(b.data(), uint32_t(b.size()));
    std::string v;
    r.read(v, 0, true);
    EXPECT_EQ(v.size(), taf::kJceMaxStringLength);
}

TEST(JceReader, TruncationInsideSkippedAndWantedFields) {
    // Tag 1 holds a string that claims 9 bytes but has 2.
    const std::string skipped = Hex("16 09 61 62");
    JceReader r(skipped.data(), uint32_t(skipped.size()));
    // Truncation inside a field being skipped ends the search: seekTag reports false rather than
    // throwing.
    EXPECT_FALSE(r.seekTag(2));
    int32_t v = 5;
    r.attach(skipped.data(), uint32_t(skipped.size()));
    // The same holds for an optional read, which leaves v at 5.
    r.read(v, 2, false);
    EXPECT_EQ(v, 5);

    r.attach(skipped.data(), uint32_t(skipped.size()));
    std::string s;
    // When the truncated field is the one wanted, the reader throws; in each overflow message
    // pinned in this file, the number after "over" equals the input's length.
    EXPECT_EQ(ThrownMessage<taf::JceDecodeException>([&] { r.read(s, 1, true); }),
              "buffer overflow when peekBuf, over 4.");
    // An Int32 head followed by only two of its four bytes.
    const std::string shortInt = Hex("02 00 01");
    r.attach(shortInt.data(), uint32_t(shortInt.size()));
    EXPECT_EQ(ThrownMessage<taf::JceDecodeException>([&] { r.read(v, 0, true); }),
              "buffer overflow when peekBuf, over 3.");
}

TEST(JceReader, ByteArrayAsListOfInt8EqualsBytesForm) {
    // The same bytes 1, 0, 255 appear as a list of tag-0 int8 elements, where 0 takes the zero
    // form 0C, and as the dedicated byte-array form.
    const std::string listForm = Hex("09 00 03 00 01 0C 00 FF");
    const std::string bytesForm = Hex("0D 00 00 03 01 00 FF");
    taf::JceBytes a, b;
    JceReader r(listForm.data(), uint32_t(listForm.size()));
    r.read(a, 0, true);
    r.attach(bytesForm.data(), uint32_t(bytesForm.size()));
    r.read(b, 0, true);
    EXPECT_EQ(a, (taf::JceBytes{1, 0, '\xff'}));
    EXPECT_EQ(a, b);
}

TEST(JceReader, RepeatedMapKeyKeepsFirstValue) {
    // Two entries share the key "k"; the second, with value "2", is dropped.
    const std::string b = Hex("08 00 02 06 01 6B 16 01 31 06 01 6B 16 01 32");
    JceReader r(b.data(), uint32_t(b.size()));
    std::map<std::string, std::string> m;
    r.read(m, 0, true);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "1"}}));
}

TEST(JceReader, UnskippableTypeCodes) {
    // Type codes 14 and 15 have no skip rule, so skipField throws and names the code.
    for (uint8_t type : {14, 15}) {
        JceReader r;
        EXPECT_EQ(ThrownMessage<taf::JceDecodeMismatch>([&] { r.skipField(type); }),
                  "skipField with invalid type, type value:" + std::to_string(type) + ".");
        // Met while seeking, the wanted tag counts as absent.
        const std::string b{static_cast<char>(0x10 | type), '\x2C'};
        r.attach(b.data(), uint32_t(b.size()));
        int32_t v = 9;
        // Seeking tag 2 stops at the unskippable field and treats tag 2 as absent, so the 2C after
        // it is never reached and v keeps 9.
        r.read(v, 2, false);
        EXPECT_EQ(v, 9);
    }
    const std::string b = Hex("12 00 00 00 01");  // inner head of a Bytes value: Int32
    JceReader r(b.data(), uint32_t(b.size()));
    // Skipping type 13 checks that the inner head is int8, so an inner type 2 is refused with both
    // codes in the message.
    EXPECT_EQ(ThrownMessage<taf::JceDecodeMismatch>([&] { r.skipField(taf::JceType::Bytes); }),
              "skipField with invalid type, type value: 13, 2.");
}

TEST(JceReader, SkipsEveryKindOfUnknownField) {
    JceWriter w;
    w.write(int16_t{300}, 1);
    w.write(70000, 2);
    w.write(int64_t{1} << 40, 3);
    w.write(1.0, 4);
    w.write(std::string(10, 'a'), 5);
    w.write(std::string(300, 'b'), 6);
    w.write(std::map<std::string, std::string>{{"a", "b"}}, 7);
    w.write(std::vector<OneInt>{{1}, {2}}, 8);
    w.write(taf::JceBytes(5, 'c'), 9);
    w.write(OneInt{3}, 10);
    // No typed float write is used, so the Float32 head and its four zero bytes are written by
    // hand to make the reader skip that type too.
    w.writeHead(taf::JceType::Float32, 11);
    w.writeBuf("\0\0\0\0", 4);
    // A zero at tag 12 exercises skipping a field that has no payload.
    w.write(0, 12);
    w.write(77, 13);
    JceReader r(w.data(), w.size());
    int32_t v = 0;
    // Tag 13 is reached only if every earlier field is skipped by its exact length.
    r.read(v, 13, true);
    EXPECT_EQ(v, 77);
}

// ----------------------------------------------------------- hostile input

TEST(JceReader, HostileLengthsNeverMoveOutsideTheBytes) {
    // Each forged field sits at tag 1, ahead of a zero at tag 2 that the reader must not reach by
    // jumping past the end.
    const struct {
        const char* what;
        const char* hex;  // an unknown field at tag 1, then 2C
    } skipped[] = {
        {"Text4 length near 2^32", "17 FF FF FF FE 2C"},
        {"Bytes with negative length", "1D 00 00 FC 2C"},
        {"Bytes with huge length", "1D 00 02 7F FF FF FF 2C"},
        {"list claiming 2^31-1 elements", "19 02 7F FF FF FF 2C"},
        {"map claiming 2^31-1 entries", "18 02 7F FF FF FF 2C"},
    };
    for (const auto& c : skipped) {
        const std::string b = Hex(c.hex);
        JceReader r(b.data(), uint32_t(b.size()));
        // seekTag gives up rather than follow the forged length, and the position stays within the
        // buffer.
        EXPECT_FALSE(r.seekTag(2)) << c.what;
        EXPECT_LE(r.position(), r.length()) << c.what;
        r.attach(b.data(), uint32_t(b.size()));
        // skipStruct throws on the same forged field, again without moving the position past the
        // end.
        EXPECT_THROW(r.skipStruct(), taf::JceDecodeException) << c.what;
        EXPECT_LE(r.position(), r.length()) << c.what;
    }

    // Counts and lengths that the remaining bytes cannot hold are refused
    // before anything is sized for them.
    const struct {
        const char* hex;
        std::function<void(JceReader&)> read;
        const char* message;
    } read[] = {
        {"09 02 7F FF FF FF",
         [](JceReader& r) {
             std::vector<std::string> v;
             r.read(v, 0, true);
         },
         "invalid size, tag: 0, type: 9, size: 2147483647"},
        {"09 00 03 0A 0B 0A",
         [](JceReader& r) {
             std::vector<OneInt> v;
             r.read(v, 0, true);
         },
         "invalid size, tag: 0, type: 9, size: 3"},
        {"09 02 7F FF FF FF",
         [](JceReader& r) {
             taf::JceBytes v;
             r.read(v, 0, true);
         },
         "invalid size, tag: 0, type: 9, size: 2147483647"},
        {"0D 00 02 7F FF FF FF 00",
         [](JceReader& r) {
             taf::JceBytes v;
             r.read(v, 0, true);
         },
         "buffer overflow when peekBuf, over 8."},
        {"07 06 3F FF FF 41",
         [](JceReader& r) {
             std::string v;
             r.read(v, 0, true);
         },
         "buffer overflow when peekBuf, over 6."},
        {"08 02 7F FF FF FF",
         [](JceReader& r) {
             std::map<std::string, std::string> v;
             r.read(v, 0, true);
         },
         "invalid map, tag: 0, size: 2147483647"},
    };
    for (const auto& c : read) {
        const std::string b = Hex(c.hex);
        JceReader r(b.data(), uint32_t(b.size()));
        EXPECT_EQ(ThrownMessage<taf::JceDecodeException>([&] { c.read(r); }), c.message) << c.hex;
    }
}

// A self-recursive struct: each level is a list at tag 0 of further Nested values, used to build
// and read deep nesting.
struct Nested {
    std::vector<Nested> children;
    void writeTo(JceWriter& w) const { w.write(children, 0); }
    void readFrom(JceReader& r) {
        // Cleared first so a reused object keeps no earlier children; an absent list then leaves
        // it empty.
        children.clear();
        r.read(children, 0, false);
    }
};

TEST(JceReader, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    constexpr int kHeads = 200000;
    // 200000 one-byte heads with nothing between them, so nesting depth rather than byte count
    // must stop the reader.
    const std::string structs(kHeads, '\x1A');  // StructOpen at tag 1, again and again
    std::string lists;
    // Each 19 00 01 opens a list at tag 1 with count 1, whose only element is the next list.
    for (int i = 0; i < kHeads; ++i) lists += Hex("19 00 01");  // list of one list of ...

    for (const std::string* b : {&structs, static_cast<const std::string*>(&lists)}) {
        JceReader r(b->data(), uint32_t(b->size()));
        // Both seeking and skipStruct must end in a result or an exception rather than exhaust the
        // stack.
        EXPECT_FALSE(r.seekTag(2));
        r.attach(b->data(), uint32_t(b->size()));
        EXPECT_THROW(r.skipStruct(), taf::JceDecodeException);
    }
    std::string nestedLists;
    // A struct open at tag 0, then a one-element list at tag 0 whose element is the next struct,
    // which is the shape Nested itself decodes.
    for (int i = 0; i < kHeads; ++i) nestedLists += Hex("0A 09 00 01");
    JceReader r(nestedLists.data(), uint32_t(nestedLists.size()));
    Nested n;
    EXPECT_THROW(r.read(n, 0, true), taf::JceDecodeException);

    // Nesting well within the limit still reads.
    Nested deep;
    Nested* at = &deep;
    // Builds 20 levels, each the only child of the one above.
    for (int i = 0; i < 20; ++i) {
        at->children.resize(1);
        at = &at->children[0];
    }
    JceWriter w;
    w.write(deep, 0);
    w.write(5, 1);
    r.attach(w.data(), w.size());
    int32_t v = 0;
    r.read(v, 1, true);  // skips the whole nest
    EXPECT_EQ(v, 5);
    Nested back;
    r.attach(w.data(), w.size());
    r.read(back, 0, true);
    int depth = 0;
    // Counts levels by following the first child until reaching an empty list.
    for (const Nested* p = &back; !p->children.empty(); p = &p->children[0]) ++depth;
    EXPECT_EQ(depth, 20);
}

}  // namespace
