#include "codec/wup_packet.h"

namespace taf {

const JceBytes& UniAttribute::find(const std::string& name, std::string_view type) const {
    const auto named = mData.find(name);
    if (named == mData.end()) throw std::runtime_error(attributeNotFoundText(name, type));
    const auto& types = named->second;
    auto match = types.find(std::string(type));
    if (match == types.end() && !types.empty() &&
        types.begin()->first.find('?') != std::string::npos) {
        // A wildcard type name stands for whatever the reader asks for.
        match = types.begin();
    }
    if (match == types.end()) {
        const std::string_view smallest =
            types.empty() ? std::string_view() : std::string_view(types.begin()->first);
        throw std::runtime_error(
            attributeMismatchText(name, type, types.empty() ? nullptr : &smallest));
    }
    return match->second;
}

JceBytes& UniAttribute::slot(const std::string& name, std::string_view type) {
    return mData[name][std::string(type)];
}

void WupPacket::checkNames() const {
    if (ServantName.empty()) throw std::runtime_error("ServantName must not be empty");
    if (FuncName.empty()) throw std::runtime_error("FuncName must not be empty");
}

uint32_t WupPacket::checkedLength(uint64_t n) {
    if (n > INT32_MAX) throw std::length_error("packet beyond 2 GiB");
    return static_cast<uint32_t>(n);
}

void WupPacket::encodePacket(std::string& out) {
    checkNames();
    // The lengths come first on the wire (the frame's, vBody's), so the
    // packet is sized before it is written.
    JceSizer body;
    body.write(mData, 0);
    encodeFramed(out, body.size(), [this](JceSpanWriter& w) { w.write(mData, 0); });
}

void WupPacket::decodePacket(const char* data, size_t length) {
    if (length < 4) throw std::runtime_error("packet length too short");
    if (length - 4 > UINT32_MAX) throw std::runtime_error("packet length too long");
    reader_.attach(data + 4, static_cast<uint32_t>(length - 4));
    reader_.read(iPacketVer, 1, true);
    reader_.read(cPacketKind, 2, false);
    reader_.read(iMsgKind, 3, false);
    reader_.read(iSeq, 4, true);
    reader_.read(ServantName, 5, true);
    reader_.read(FuncName, 6, true);
    reader_.read(vBody, 7, true);
    reader_.read(iTimeout, 8, false);
    reader_.read(mContext, 9, false);
    reader_.read(mStatus, 10, false);

    reader_.attach(vBody.data(), static_cast<uint32_t>(vBody.size()));
    mData.clear();
    reader_.read(mData, 0, true);
}

namespace {

// The value chosen for one name, or the attribute map's failure.
std::string_view resolve(const AttributeTypeMatch<std::string_view>& match, std::string_view name) {
    const std::string_view* value = match.match();
    if (value == nullptr) throw std::runtime_error(match.mismatchText(name));
    return *value;
}

// False when the field at tag is present in a form other than Bytes. A seek
// that fails leaves the reader where the failure stopped it, so the look
// ahead runs on a copy and the real read seeks from the same place.
bool bytesFormAhead(const JceReader& r, uint8_t tag) {
    JceReader probe = r;
    if (!probe.seekTag(tag)) return true;
    JceHead h;
    probe.peekHead(h);
    return h.type == JceType::Bytes;
}

}  // namespace

bool WupPacket::locateReply(const char* data, size_t length, std::string_view rspType,
                            ReplyView& out) {
    if (length < 4) throw std::runtime_error("packet length too short");
    if (length - 4 > UINT32_MAX) throw std::runtime_error("packet length too long");
    JceReader r(data + 4, static_cast<uint32_t>(length - 4));
    int16_t version = 0;
    int8_t kind = 0;
    int32_t msgKind = 0;
    int32_t seq = 0;
    std::string_view servant, func, body;
    int32_t timeout = 0;
    std::map<std::string, std::string> context, status;
    r.read(version, 1, true);
    r.read(kind, 2, false);
    r.read(msgKind, 3, false);
    r.read(seq, 4, true);
    r.readView(servant, 5, true);
    r.readView(func, 6, true);
    if (!bytesFormAhead(r, 7)) return false;
    r.readBytesView(body, 7, true);
    r.read(timeout, 8, false);
    r.read(context, 9, false);
    r.read(status, 10, false);

    // The attribute map, with the checks of JceReader::read(JceAttributeMap&).
    AttributeTypeMatch<std::string_view> code("int32"), rsp(rspType);
    bool seenCode = false, seenRsp = false;
    r.attach(body.data(), static_cast<uint32_t>(body.size()));
    const auto mapCount = [&r](uint8_t tag) {
        int32_t n = 0;
        r.readMapSize(n, tag, true);
        return n;
    };
    const int32_t names = mapCount(0);
    for (int32_t i = 0; i < names; ++i) {
        std::string_view name;
        r.readView(name, 0, true);
        // Only the first entry of a repeated name counts.
        AttributeTypeMatch<std::string_view>* match = nullptr;
        if (name.empty() && !seenCode) {
            match = &code;
            seenCode = true;
        } else if (name == "tRsp" && !seenRsp) {
            match = &rsp;
            seenRsp = true;
        }
        const int32_t types = mapCount(1);
        for (int32_t j = 0; j < types; ++j) {
            std::string_view type, bytes;
            r.readView(type, 0, true);
            if (!bytesFormAhead(r, 1)) return false;
            r.readBytesView(bytes, 1, true);
            if (match != nullptr) match->offer(type, bytes);
        }
    }
    if (!seenCode) throw std::runtime_error(attributeNotFoundText("", "int32"));
    out.code = resolve(code, "");
    if (!seenRsp) throw std::runtime_error(attributeNotFoundText("tRsp", rspType));
    out.rsp = resolve(rsp, "tRsp");
    out.seq = seq;
    return true;
}

}  // namespace taf
