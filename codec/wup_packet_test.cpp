/*
 * Tests for WupPacket: the framed header and attribute-map bytes that encodePacket writes, the
 * equivalence of the one-step encodeRequest with put then encodePacket, how decodePacket frames
 * and fills fields, and get's name-then-type lookup. The DecodeReply tests check that decodeReply
 * gives the same result as decodePacket followed by get on the same bytes. The map-only path
 * through locateReply runs when every byte array is in the Bytes form. The fallback runs when
 * ReplyWithMap writes one as a List. Helpers build packets by hand with JceWriter, and Frame adds
 * the 4-byte length prefix that the decoders skip without checking.
 */
#include "codec/wup_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/hex.h"

namespace {

constexpr auto Hex = [](std::string_view text) { return velmora::testing::FromHex(text); };

using taf::JceWriter;
using taf::WupPacket;

// A struct value type with two optional fields. readFrom zeroes both fields first, so a field
// absent from the bytes reads as 0 or empty rather than keeping an earlier value.
struct Probe {
    int32_t a = 0;
    std::string b;
    static constexpr std::string_view typeName() { return "test.Probe"; }
    template <class W>
    void writeTo(W& w) const {
        w.write(a, 0);
        w.write(b, 1);
    }
    void readFrom(taf::JceReader& r) {
        a = 0;
        b.clear();
        r.read(a, 0, false);
        r.read(b, 1, false);
    }
};

// A second struct type with its own type name. The tests use it to provoke type mismatches and to
// store two types under one name.
struct Other {
    int32_t x = 0;
    static constexpr std::string_view typeName() { return "test.Other"; }
    template <class W>
    void writeTo(W& w) const {
        w.write(x, 0);
    }
    void readFrom(taf::JceReader& r) {
        x = 0;
        r.read(x, 0, false);
    }
};

// A framed packet whose body is whatever the writer holds.
std::string Frame(const JceWriter& w) {
    // The prefix counts itself: a 23-byte body gives n = 27, written big-endian as 00 00 00 1B.
    const uint32_t n = w.size() + 4;
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out.append(w.data(), w.size());
}

// The encoded attribute map of one reply: "" -> int32 -> ret, "tRsp" -> type -> value.
template <class T>
taf::JceBytes ReplyBody(int32_t ret, const T& rsp, std::string_view type = T::typeName()) {
    taf::JceAttributeMap m;
    JceWriter w;
    w.write(ret, 0);
    m[""]["int32"].assign(w.data(), w.data() + w.size());
    w.clear();
    w.write(rsp, 0);
    m["tRsp"][std::string(type)].assign(w.data(), w.data() + w.size());
    w.clear();
    w.write(m, 0);
    return taf::JceBytes(w.data(), w.data() + w.size());
}

template <class F>
std::string RuntimeErrorOf(F&& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(WupPacket, DefaultHeaderFrame) {
    WupPacket p;
    p.ServantName = "s";
    p.FuncName = "f";
    p.iSeq = 1;
    // out starts non-empty to show that encodePacket appends and leaves earlier bytes alone.
    std::string out = "keep";
    p.encodePacket(out);
    EXPECT_EQ(out, "keep" + Hex("00 00 00 1B 10 02 2C 3C 40 01 56 01 73 66 01 66 7D 00 00 02 08 0C "
                                "8C 98 0C A8 0C"));
    WupPacket q;
    // substr(4) drops only "keep". decodePacket then skips the packet's own 4-byte prefix itself.
    q.decodePacket(std::string_view(out).substr(4));
    // An empty attribute map still encodes, as two bytes, and those two bytes are what vBody
    // holds.
    EXPECT_EQ(q.vBody, (taf::JceBytes{0x08, 0x0C}));
}

TEST(WupPacket, EncodeRefusesEmptyNames) {
    WupPacket p;
    std::string out;
    EXPECT_EQ(RuntimeErrorOf([&] { p.encodePacket(out); }), "ServantName must not be empty");
    p.ServantName = "s";
    EXPECT_EQ(RuntimeErrorOf([&] { p.encodePacket(out); }), "FuncName must not be empty");
    // Both failures throw from checkNames before any sizing, so nothing is appended.
    EXPECT_TRUE(out.empty());
}

// The one-step request encoder against put and encodePacket, across the
// lengths where the narrowed counts in front of the value and of vBody widen.
TEST(WupPacket, EncodeRequestGivesTheBytesOfPutThenEncode) {
    std::vector<size_t> texts = {0, 121, 122, 300, 70000};
    for (size_t n = 32700; n < 32760; ++n) texts.push_back(n);  // values and bodies near 32767
    const std::string servants[] = {"s", std::string(300, 'S')};
    const std::string func = "f", keep = "keep";
    for (const std::string& servant : servants) {
        for (size_t text : texts) {
            // a = text - 1 also varies the width of the int field, and text 0 gives a = -1. The
            // 300-character servant lengthens the header without changing the value, so the frame
            // length and the vBody length cross their width steps at different texts.
            const Probe value{static_cast<int32_t>(text) - 1, std::string(text, 'x')};
            WupPacket p;
            p.ServantName = servant;
            p.FuncName = func;
            p.iSeq = 70000;
            p.put("tReq", value);
            std::string expected = keep;
            p.encodePacket(expected);
            std::string out = keep;
            // The same iSeq 70000 is passed as in the packet built by hand, so any byte difference
            // comes from how the bytes are written, not from the header values.
            WupPacket::encodeRequest(servant, func, 70000, value, out);
            EXPECT_EQ(out, expected) << servant.size() << " " << text;
        }
    }
}

TEST(WupPacket, FailedEncodeRequestAppendsNothing) {
    std::string out = "keep";
    EXPECT_EQ(RuntimeErrorOf([&] { WupPacket::encodeRequest("", "f", 1, Probe{}, out); }),
              "ServantName must not be empty");
    EXPECT_EQ(RuntimeErrorOf([&] { WupPacket::encodeRequest("s", "", 1, Probe{}, out); }),
              "FuncName must not be empty");
    // One byte beyond kJceMaxStringLength makes sizing throw. encodeRequest sizes req before
    // resizing out, so out keeps "keep".
    const Probe huge{1, std::string(taf::kJceMaxStringLength + 1, 'z')};
    EXPECT_THROW(WupPacket::encodeRequest("s", "f", 1, huge, out), taf::JceDecodeInvalidValue);
    EXPECT_EQ(out, "keep");
}

TEST(WupPacket, AttributeMapLayoutAndOrder) {
    WupPacket p;
    p.put("tRsp", Probe{1, "x"});
    p.put("tReq", Probe{2, ""});
    p.put("", int32_t{-1});
    // The same name and type name select the same slot, so the new bytes replace the old ones and
    // "tReq" still has one entry.
    p.put("tReq", Probe{3, "y"});  // same name and type: replaces
    ASSERT_EQ(p.mData.size(), 3u);
    EXPECT_EQ(p.mData["tReq"].size(), 1u);
    EXPECT_EQ(p.mData["tReq"]["test.Probe"],
              (taf::JceBytes{0x0A, 0x00, 0x03, 0x16, 0x01, 'y', 0x0B}));
    EXPECT_EQ(p.mData[""]["int32"], (taf::JceBytes{0x00, '\xFF'}));
    // A different type name adds a second entry under the same name instead of replacing the
    // first.
    p.put("tReq", Other{4});  // another type under the same name is kept beside it
    EXPECT_EQ(p.mData["tReq"].size(), 2u);

    p.ServantName = "s";
    p.FuncName = "f";
    std::string out;
    p.encodePacket(out);
    WupPacket q;
    q.decodePacket(out);
    const std::string body(q.vBody.begin(), q.vBody.end());
    // std::map orders the names, so the empty name is encoded before "tReq", and "tReq" before
    // "tRsp". Searching for the raw text finds each one's position in the body.
    const size_t empty = body.find(Hex("06 00 18"));
    const size_t req = body.find("tReq");
    const size_t rsp = body.find("tRsp");
    ASSERT_NE(empty, std::string::npos);
    EXPECT_LT(empty, req);
    EXPECT_LT(req, rsp);
    EXPECT_EQ(body.substr(0, 3), Hex("08 00 03"));
    // "tReq" holds two type entries, in type-name order.
    EXPECT_EQ(body.substr(req - 2, 9), Hex("06 04") + "tReq" + Hex("18 00 02"));
    EXPECT_LT(body.find("test.Other"), body.find("test.Probe"));
}

// Every header field is set away from its default, so a field that is dropped, retagged or swapped
// on either side changes at least one check.
TEST(WupPacket, RoundTripOfEveryHeaderField) {
    WupPacket p;
    p.iPacketVer = 3;
    p.cPacketKind = 1;
    p.iMsgKind = 70000;
    p.iSeq = -2;
    p.ServantName = "mediagateway";
    p.FuncName = "GetInfoFromVG";
    p.iTimeout = 3000;
    p.mContext = {{"a", "1"}};
    p.mStatus = {{"b", "2"}, {"c", ""}};
    p.put("tReq", Probe{7, "seven"});
    std::string out;
    p.encodePacket(out);

    WupPacket q;
    q.decodePacket(out.data(), out.size());
    EXPECT_EQ(q.iPacketVer, 3);
    EXPECT_EQ(q.cPacketKind, 1);
    EXPECT_EQ(q.iMsgKind, 70000);
    EXPECT_EQ(q.iSeq, -2);
    EXPECT_EQ(q.ServantName, "mediagateway");
    EXPECT_EQ(q.FuncName, "GetInfoFromVG");
    JceWriter body;
    body.write(p.mData, 0);
    // vBody is compared with an independent encoding of mData, because encodePacket builds vBody
    // from mData and does not store it.
    EXPECT_EQ(q.vBody, taf::JceBytes(body.data(), body.data() + body.size()));
    EXPECT_EQ(q.iTimeout, 3000);
    EXPECT_EQ(q.mContext, p.mContext);
    EXPECT_EQ(q.mStatus, p.mStatus);
    EXPECT_EQ(q.mData, p.mData);
    Probe back;
    q.get("tReq", back);
    EXPECT_EQ(back.a, 7);
    EXPECT_EQ(back.b, "seven");
}

TEST(WupPacket, DecodeFraming) {
    WupPacket p;
    EXPECT_EQ(RuntimeErrorOf([&] { p.decodePacket(Hex("00 00 1B")); }), "packet length too short");

    // Only tags 1, 4, 5, 6, 7 present; the prefix is not compared.
    JceWriter w;
    w.write(2, 1);
    w.write(9, 4);
    w.write("s", 5);
    w.write("f", 6);
    w.write(taf::JceBytes{0x08, 0x0C}, 7);
    std::string framed = Frame(w);
    // The prefix byte is corrupted, yet decoding succeeds, which shows that the length prefix is
    // skipped and not checked.
    framed[0] = '\x7F';
    p.iTimeout = 5;
    // Stale values set before decoding show which fields an absent optional tag leaves alone.
    p.mContext = {{"stale", ""}};
    p.decodePacket(framed);
    EXPECT_EQ(p.iSeq, 9);
    EXPECT_EQ(p.FuncName, "f");
    EXPECT_EQ(p.cPacketKind, 0);
    EXPECT_EQ(p.iMsgKind, 0);
    EXPECT_EQ(p.iTimeout, 5);  // optional and absent: left as it was
    // mData is cleared before the attribute map is read, so an empty map leaves no stale names.
    EXPECT_TRUE(p.mData.empty());

    JceWriter noSeq;
    noSeq.write(2, 1);
    noSeq.write("s", 5);
    noSeq.write("f", 6);
    noSeq.write(taf::JceBytes{0x08, 0x0C}, 7);
    WupPacket q;
    // Tag 4 is required, so its absence throws JceDecodeRequireNotExist, a std::runtime_error
    // whose text RuntimeErrorOf returns.
    EXPECT_EQ(RuntimeErrorOf([&] { q.decodePacket(Frame(noSeq)); }),
              "require field not exist, tag: 4");
    EXPECT_THROW(q.decodePacket(Frame(noSeq)), taf::JceDecodeRequireNotExist);
}

TEST(WupPacket, GetLooksUpNameThenType) {
    WupPacket p;
    p.put("tRsp", int32_t{5});
    Probe probe;
    int32_t code = 0;
    // The name is looked up first. Only "tRsp" exists, so "" fails with not-found before any type
    // is considered.
    EXPECT_EQ(RuntimeErrorOf([&] { p.get("", code); }), "UniAttribute not found key:,type:int32");
    EXPECT_EQ(RuntimeErrorOf([&] { p.get("tRsp", probe); }),
              "UniAttribute type match fail,key:tRsp,type:test.Probe,may be:int32");
    // A name with no type entries fails as a mismatch, and the message ends at the comma because
    // there is no smallest type to suggest.
    p.mData["empty"];
    EXPECT_EQ(RuntimeErrorOf([&] { p.get("empty", probe); }),
              "UniAttribute type match fail,key:empty,type:test.Probe,");

    // A first type name holding '?' matches any type.
    JceWriter w;
    w.write(Probe{11, "q"}, 0);
    // "?" sorts before "zzz", so it is the smallest type name. Because it holds '?', it matches
    // the wanted test.Probe.
    p.mData["wild"]["?"].assign(w.data(), w.data() + w.size());
    p.mData["wild"]["zzz"] = {0x00, 0x01};
    p.get("wild", probe);
    EXPECT_EQ(probe.a, 11);
    EXPECT_EQ(probe.b, "q");

    // A stored struct value that is not a struct, and one with nothing at tag 0.
    p.mData["bad"]["test.Probe"] = {0x06, 0x00};
    EXPECT_EQ(RuntimeErrorOf([&] { p.get("bad", probe); }),
              "read 'struct' type mismatch, tag: 0, get type: 6.");
    p.mData["bad"]["test.Probe"] = {0x16, 0x00};
    EXPECT_EQ(RuntimeErrorOf([&] { p.get("bad", probe); }), "require field not exist, tag: 0");
}

TEST(DecodeReply, GoodReplyGivesCodeStructAndSeq) {
    // encodeReply writes every byte array in the Bytes form, so decodeReply takes the locateReply
    // path here.
    const std::string reply = WupPacket::encodeReply("s", "f", 77, 3, Probe{5, "five"});
    Probe rsp;
    int32_t seq = -1;
    EXPECT_EQ(WupPacket::decodeReply(reply, rsp, &seq), 3);
    EXPECT_EQ(rsp.a, 5);
    EXPECT_EQ(rsp.b, "five");
    EXPECT_EQ(seq, 77);
    EXPECT_EQ(WupPacket::decodeReply(std::vector<char>(reply.begin(), reply.end()), rsp), 3);
    int32_t ret = -1;
    EXPECT_TRUE(WupPacket::tryDecodeReply(reply.data(), reply.size(), rsp, ret));
    EXPECT_EQ(ret, 3);
}

// A reply packet whose attribute map is written by hand.
std::string ReplyWithMap(const std::function<void(JceWriter&)>& writeMap, bool listBody = false) {
    JceWriter m;
    writeMap(m);
    JceWriter w;
    w.write(2, 1);
    w.write(31, 4);
    w.write("s", 5);
    w.write("f", 6);
    if (listBody) {  // the byte array as a List of Int8 values
        w.writeHead(taf::JceType::List, 7);
        w.write(int32_t(m.size()), 0);
        for (uint32_t i = 0; i < m.size(); ++i) w.write(int8_t(m.data()[i]), 0);
    } else {
        w.write(taf::JceBytes(m.data(), m.data() + m.size()), 7);
    }
    return Frame(w);
}

// Writes one name and its inner map of types to values. The caller writes the outer map head and a
// name count that must equal the number of WriteEntry calls.
void WriteEntry(JceWriter& m, const char* name,
                std::vector<std::pair<const char*, taf::JceBytes>> types) {
    m.write(name, 0);
    m.writeHead(taf::JceType::Map, 1);
    m.write(int32_t(types.size()), 0);
    for (const auto& [type, bytes] : types) {
        m.write(type, 0);
        m.write(bytes, 1);
    }
}

taf::JceBytes ValueOf(const Probe& p) {
    JceWriter w;
    w.write(p, 0);
    return taf::JceBytes(w.data(), w.data() + w.size());
}

TEST(DecodeReply, AttributeLookupRulesHoldForReplies) {
    const taf::JceBytes code7{0x00, 0x07};
    const struct {
        const char* what;
        std::string reply;
        int32_t ret;
        int32_t a;
    } cases[] = {
        {"wildcard type name", ReplyWithMap([&](JceWriter& m) {
             m.writeHead(taf::JceType::Map, 0);
             m.write(2, 0);
             WriteEntry(m, "", {{"int32", code7}});
             WriteEntry(m, "tRsp", {{"?any", ValueOf({4, ""})}, {"zzz", ValueOf({5, ""})}});
         }),
         7, 4},
        {"repeated name keeps its first entry", ReplyWithMap([&](JceWriter& m) {
             m.writeHead(taf::JceType::Map, 0);
             m.write(3, 0);
             WriteEntry(m, "", {{"int32", code7}});
             WriteEntry(m, "tRsp", {{"test.Probe", ValueOf({1, ""})}});
             WriteEntry(m, "tRsp", {{"test.Probe", ValueOf({2, ""})}});
         }),
         7, 1},
        {"repeated type keeps its first value", ReplyWithMap([&](JceWriter& m) {
             m.writeHead(taf::JceType::Map, 0);
             m.write(2, 0);
             WriteEntry(m, "", {{"int32", code7}, {"int32", {0x00, 0x08}}});
             WriteEntry(m, "tRsp",
                        {{"test.Probe", ValueOf({1, ""})}, {"test.Probe", ValueOf({2, ""})}});
         }),
         7, 1},
        {"the matching type only in a repeated name", ReplyWithMap([&](JceWriter& m) {
             m.writeHead(taf::JceType::Map, 0);
             m.write(3, 0);
             WriteEntry(m, "", {{"int32", code7}});
             WriteEntry(m, "tRsp", {{"other", ValueOf({1, ""})}});
             WriteEntry(m, "tRsp", {{"test.Probe", ValueOf({2, ""})}});
         }),
         -1, 0},
        {"body as a list of bytes",
         ReplyWithMap(
             [&](JceWriter& m) {
                 m.writeHead(taf::JceType::Map, 0);
                 m.write(2, 0);
                 WriteEntry(m, "", {{"int32", code7}});
                 WriteEntry(m, "tRsp", {{"test.Probe", ValueOf({3, ""})}});
             },
             true),
         7, 3},
        {"value as a list of bytes", ReplyWithMap([&](JceWriter& m) {
             m.writeHead(taf::JceType::Map, 0);
             m.write(2, 0);
             WriteEntry(m, "", {{"int32", code7}});
             m.write("tRsp", 0);
             m.writeHead(taf::JceType::Map, 1);
             m.write(1, 0);
             m.write("test.Probe", 0);
             const taf::JceBytes v = ValueOf({6, ""});
             m.writeHead(taf::JceType::List, 1);
             m.write(int32_t(v.size()), 0);
             for (char c : v) m.write(int8_t(c), 0);
         }),
         7, 6},
    };
    for (const auto& c : cases) {
        Probe rsp;
        int32_t seq = 0;
        EXPECT_EQ(WupPacket::decodeReply(c.reply, rsp, &seq), c.ret) << c.what;
        EXPECT_EQ(rsp.a, c.a) << c.what;
        // On failure decodeReply leaves seq untouched at its initial 0; on success it holds the
        // packet's 31.
        EXPECT_EQ(seq, c.ret == -1 ? 0 : 31) << c.what;

        // The packet decoded field by field agrees.
        WupPacket p;
        p.decodePacket(c.reply);
        int32_t ret = 0;
        Probe viaGet;
        try {
            p.get("", ret);
            p.get("tRsp", viaGet);
        } catch (const std::runtime_error&) {
            ret = -1;
        }
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_EQ(viaGet.a, c.a) << c.what;
    }
}

TEST(DecodeReply, EveryFailureGivesMinusOneAndLeavesCodeAndSeq) {
    JceWriter noCode;
    noCode.write(2, 1);
    noCode.write(1, 4);
    noCode.write("s", 5);
    noCode.write("f", 6);
    {
        taf::JceAttributeMap m;
        JceWriter v;
        v.write(Probe{1, ""}, 0);
        m["tRsp"]["test.Probe"].assign(v.data(), v.data() + v.size());
        v.clear();
        v.write(m, 0);
        // The map has "tRsp" but no "" name, so the lookup of the return code fails with
        // not-found.
        noCode.write(taf::JceBytes(v.data(), v.data() + v.size()), 7);
    }
    JceWriter otherType;
    otherType.write(2, 1);
    otherType.write(1, 4);
    otherType.write("s", 5);
    otherType.write("f", 6);
    // The only "tRsp" type name is test.Other, with no '?', so reading a Probe reply fails as a
    // mismatch.
    otherType.write(ReplyBody(0, Other{1}), 7);

    // A map without its count in front of vBody: the failed skip hides vBody.
    JceWriter hidden;
    hidden.write(2, 1);
    hidden.write(1, 4);
    hidden.write("s", 5);
    hidden.write("f", 6);
    hidden.writeHead(taf::JceType::Map, 6);
    hidden.write(ReplyBody(0, Probe{1, ""}), 7);

    const std::string good = WupPacket::encodeReply("s", "f", 1, 0, Probe{1, "x"});
    const std::string cases[] = {
        Hex("00 00 00"),                  // too short
        good.substr(0, good.size() - 8),  // vBody cut short
        Frame(noCode),                    // no return code
        Frame(otherType),                 // "tRsp" of another type
        Hex("00 00 00 08 10 02 4E 00"),   // type code 14 where iSeq should be
        Frame(hidden),                    // vBody hidden by a broken field
    };
    for (const std::string& reply : cases) {
        Probe rsp;
        // seq and ret are preset to values that no case produces, so any write to them on a
        // failure path would show.
        int32_t seq = 1234;
        EXPECT_EQ(WupPacket::decodeReply(reply.data(), reply.size(), rsp, &seq), -1);
        EXPECT_EQ(seq, 1234);
        int32_t ret = 55;
        EXPECT_FALSE(WupPacket::tryDecodeReply(reply.data(), reply.size(), rsp, ret, &seq));
        EXPECT_EQ(ret, 55);
        EXPECT_EQ(seq, 1234);
    }
}

}  // namespace
