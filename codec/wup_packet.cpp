#include "codec/wup_packet.h"

#include "common/logger.h"

namespace taf {

const JceBytes& UniAttribute::find(const std::string& name, std::string_view type) const {
    const auto named = mData.find(name);
    if (named == mData.end()) {
        throw std::runtime_error("UniAttribute not found key:" + name + ",type:" + std::string(type));
    }
    const auto& types = named->second;
    auto match = types.find(std::string(type));
    if (match == types.end() && !types.empty() &&
        types.begin()->first.find('?') != std::string::npos) {
        // A wildcard type name stands for whatever the reader asks for.
        match = types.begin();
    }
    if (match == types.end()) {
        std::string text =
            "UniAttribute type match fail,key:" + name + ",type:" + std::string(type) + ",";
        if (!types.empty()) text += "may be:" + types.begin()->first;
        throw std::runtime_error(text);
    }
    return match->second;
}

void WupPacket::encodePacket(std::string& out) {
    if (ServantName.empty()) throw std::runtime_error("ServantName must not be empty");
    if (FuncName.empty()) throw std::runtime_error("FuncName must not be empty");

    writer_.clear();
    writer_.write(mData, 0);
    vBody.assign(writer_.data(), writer_.data() + writer_.size());

    writer_.clear();
    writer_.write(iPacketVer, 1);
    writer_.write(cPacketKind, 2);
    writer_.write(iMsgKind, 3);
    writer_.write(iSeq, 4);
    writer_.write(std::string_view(ServantName), 5);
    writer_.write(std::string_view(FuncName), 6);
    writer_.write(vBody, 7);
    writer_.write(iTimeout, 8);
    writer_.write(mContext, 9);
    writer_.write(mStatus, 10);

    const uint32_t total = writer_.size() + 4;
    const char prefix[4] = {static_cast<char>(total >> 24), static_cast<char>(total >> 16),
                            static_cast<char>(total >> 8), static_cast<char>(total)};
    out.reserve(out.size() + total);
    out.append(prefix, 4);
    out.append(writer_.data(), writer_.size());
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

void WupPacket::logReplyError() noexcept {
    try {
        common::log_line(common::kLogError) << "  error! ";
    } catch (...) {
        // Nothing more can be reported.
    }
}

}  // namespace taf
