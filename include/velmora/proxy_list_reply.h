/// @file velmora/proxy_list_reply.h
/// @brief Reading the reply that IVelmoraCallback::onProxyListResult hands over.
///
/// The body of that callback is the gateway's whole reply packet. The decoder
/// turns it into plain values: the reply's return code and request id and, for
/// a presenter or an audience reply, the video proxies the gateway allotted to
/// each stream and stream group.
///
///     void onProxyListResult(int32_t, bool, const char* body, uint32_t bodyLen) override {
///         velmora::DecodeResult<velmora::ProxyListReply> r =
///             velmora::decodeProxyListReply(body, bodyLen);
///         if (!r) {
///             report(r.error.message, r.error.offset);
///             return;
///         }
///         for (const velmora::StreamProxies& stream : r.value.streams)
///             for (const velmora::StreamAllocation& group : stream.allocations)
///                 for (const velmora::Proxy& proxy : group.videoProxyInfos)
///                     connect(proxy.ip, proxy.portsA);
///     }
///
/// Link velmora::protocol (CMake) or velmora-protocol (pkg-config); the
/// decoder runs in the host's process and needs no running client. It is
/// compiled by the host, from the source file share/velmora/velmora_protocol.cpp,
/// as C++17 or later, so that its results are the host's own std::string and
/// std::vector. Every value below belongs to the host once returned.
#ifndef VELMORA_PROXY_LIST_REPLY_H_
#define VELMORA_PROXY_LIST_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

/// The reply decoder of velmora::protocol and the values it returns.
namespace velmora {

/// Why bytes did not decode.
struct DecodeError {
    /// What was expected and where in the reply's structure, e.g.
    /// "attribute tRsp: read 'Int64' type mismatch, tag: 0, get type: 6."
    std::string message;
    /// Offset into the decoded bytes at which decoding stopped.
    size_t offset = 0;
};

/// A decoded value, or why there is none. Bad input never throws.
/// @tparam T the decoded value's type
template <class T>
struct DecodeResult {
    bool ok = false;    ///< true: value holds the decoded value; false: error says why not
    T value;            ///< meaningful when ok
    DecodeError error;  ///< meaningful when !ok

    /// @return ok
    explicit operator bool() const { return ok; }
};

/// One proxy server.
struct Proxy {
    std::string ip;                          ///< IPv4 address, dotted ("192.0.2.10")
    std::vector<uint16_t> portsA;            ///< first port list
    std::vector<uint16_t> portsB;            ///< second port list
    std::map<uint8_t, std::string> addrMap;  ///< further addresses (dotted) by a one-byte kind
};

/// The id of a stream group: six numbers, shown as text in their wire order.
struct StreamGroupId {
    uint8_t byte1 = 0;    ///< first number
    uint8_t byte2 = 0;    ///< second number
    uint16_t short1 = 0;  ///< third number
    uint64_t id64 = 0;    ///< fourth number
    uint32_t word1 = 0;   ///< fifth number
    uint16_t short2 = 0;  ///< sixth number
    /// "byte1-byte2-short1-id64-word1-short2", e.g. "0-0-0-1001-0-0"
    std::string text;
};

/// The proxies allotted to one stream group.
struct StreamAllocation {
    StreamGroupId streamGroupId;         ///< the group
    std::vector<Proxy> videoProxyInfos;  ///< its video proxies, in the reply's order
    std::string extra;                   ///< the allocation's last field, as sent
};

/// The allocations of one stream. A presenter reply names no stream: it has
/// one entry with an empty name.
struct StreamProxies {
    std::string streamName;                     ///< the stream's name; empty in a presenter reply
    std::vector<StreamAllocation> allocations;  ///< its stream groups, in the reply's order
};

/// Which proxy list a reply carries.
enum class ProxyListKind {
    kNone,       ///< the reply carries no presenter or audience proxy list
    kPresenter,  ///< a presenter reply
    kAudience,   ///< an audience reply
};

/// A decoded proxy-list reply. The fields keep the reply's wire names; what
/// the gateway means by a field beyond what the client's requests send is the
/// gateway's.
struct ProxyListReply {
    int32_t returnCode = 0;  ///< the gateway's return code; 0 is success
    int32_t requestId = 0;   ///< the id of the request this answers (the callback's respId)

    /// @name The gateway's reply structure
    /// A reply with a non-zero return code may leave it out; its fields are
    /// then zero or empty and kind is kNone.
    /// @{
    int64_t lUid = 0;        ///< the reply's lUid (the requests carry the user's id)
    int64_t ServerId = 0;    ///< the reply's ServerId
    int64_t iUri = 0;        ///< the reply's iUri
    std::string sProtoName;  ///< the reply's sProtoName (the requests carry "zq")
    /// @}

    /// @name The proxy list it carries
    /// With kNone the fields below are zero or empty.
    /// @{
    ProxyListKind kind = ProxyListKind::kNone;  ///< presenter, audience or none
    uint64_t uid = 0;           ///< the list's uid (the requests carry the user's id)
    uint32_t clientAppId = 0;   ///< the list's clientAppId (the requests carry appId)
    uint32_t clientType = 0;    ///< the list's clientType
    uint32_t sendTime = 0;      ///< the list's sendTime
    uint32_t userArea = 0;      ///< the list's userArea
    uint32_t videoGroupId = 0;  ///< the list's videoGroupId
    uint32_t result = 0;        ///< the list's result
    uint32_t proxyType = 0;     ///< the list's proxyType
    /// Audience replies: one entry per stream, in byte order of the names. A
    /// presenter reply: one entry with an empty name.
    std::vector<StreamProxies> streams;
    /// @}
};

/// Decodes a reply body as onProxyListResult gives it: the 4-byte length
/// prefix and the reply packet.
///
/// Errors: a length prefix that disagrees with size; a packet, attribute map,
/// return code or reply structure that does not decode; no return code; no
/// reply structure while the return code is 0; a proxy list whose frame
/// length disagrees with its bytes or that ends before its last field. Bytes
/// after a proxy list's last field are left alone, so that a gateway may
/// append fields. Never throws, whatever the bytes: running out of memory is
/// an error too. Thread-safe (any thread, also at once); keeps nothing.
/// @param body the reply's bytes, read during the call only (may be null
///     when size is 0)
/// @param size the number of bytes at body
/// @return the decoded reply, or the error with the offset where decoding
///     stopped
DecodeResult<ProxyListReply> decodeProxyListReply(const char* body, size_t size);

}  // namespace velmora

#endif  // VELMORA_PROXY_LIST_REPLY_H_
