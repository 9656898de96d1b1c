// The service structures of the platform's functions: the argument and result
// structs carried under "tReq" and "tRsp" of a WUP packet, with their nested
// records. Every field is defaulted at construction; every field is written,
// in tag order; every field is read as optional, so a missing one keeps its
// default and unknown ones are skipped.
#ifndef VELMORA_MESSAGES_KOVA_H_
#define VELMORA_MESSAGES_KOVA_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/jce.h"

namespace KOVA {

// What display passes each text value through (a string, or one element of a
// byte list) before writing it: a log escapes what could break its lines.
// Null: the values are written as they are.
using TextFilter = std::string (*)(std::string_view text);

struct LaunchUser {
    int64_t lUid = 0;
    std::string sField1;
    std::string sField2;
    std::string sField3;
    std::string sField4;
    int32_t iField5 = 0;

    template <class W>
    void writeTo(W& w) const {
        w.write(lUid, 0);
        w.write(sField1, 1);
        w.write(sField2, 2);
        w.write(sField3, 3);
        w.write(sField4, 4);
        w.write(iField5, 5);
    }
    void readFrom(taf::JceReader& r);
};

// Its first field has tag 1; there is no tag 0.
struct LaunchApp {
    std::string sMachineId;
    std::string sField2;
    std::string sField3;
    std::string sField4;

    template <class W>
    void writeTo(W& w) const {
        w.write(sMachineId, 1);
        w.write(sField2, 2);
        w.write(sField3, 3);
        w.write(sField4, 4);
    }
    void readFrom(taf::JceReader& r);
};

struct LaunchClient {
    int32_t iField0 = 0;
    int32_t iField1 = 0;
    LaunchApp tApp;

    template <class W>
    void writeTo(W& w) const {
        w.write(iField0, 0);
        w.write(iField1, 1);
        w.write(tApp, 2);
    }
    void readFrom(taf::JceReader& r);
};

struct LiveLaunchReq {
    LaunchUser tUser;
    LaunchClient tClient;

    static constexpr std::string_view typeName() { return "KOVA.LiveLaunchReq"; }
    template <class W>
    void writeTo(W& w) const {
        w.write(tUser, 0);
        w.write(tClient, 1);
    }
    void readFrom(taf::JceReader& r);
};

struct LiveProxyEntry {
    int32_t eProxyType = 0;
    std::vector<std::string> sProxy;

    template <class W>
    void writeTo(W& w) const {
        w.write(eProxyType, 0);
        w.write(sProxy, 1);
    }
    void readFrom(taf::JceReader& r);
    std::ostream& display(std::ostream& os, int level = 0, TextFilter filter = nullptr) const;
};

struct LiveLaunchRsp {
    std::string sGuid;
    int32_t iTime = 0;
    std::vector<LiveProxyEntry> vProxyList;
    int32_t eAccess = 0;
    std::string sClientIp;

    static constexpr std::string_view typeName() { return "KOVA.LiveLaunchRsp"; }
    template <class W>
    void writeTo(W& w) const {
        w.write(sGuid, 0);
        w.write(iTime, 1);
        w.write(vProxyList, 2);
        w.write(eAccess, 3);
        w.write(sClientIp, 4);
    }
    void readFrom(taf::JceReader& r);
    std::ostream& display(std::ostream& os, int level = 0, TextFilter filter = nullptr) const;
};

// The video gateway request; GetInfoFromCdnVGReq has the same fields, tags
// and types and differs only in its type name.
struct VGReqFields {
    int64_t lUid = 0;
    int32_t iField1 = 0;
    int32_t iField2 = 0;
    int64_t lField3 = 0;
    int32_t iField4 = 0;
    int32_t iField5 = 0;
    taf::JceBytes sMsg;
    int64_t lField7 = 0;
    std::string sProtoName;
    int64_t lField9 = 0;
    std::vector<std::string> vStreamName;

    template <class W>
    void writeTo(W& w) const {
        w.write(lUid, 0);
        w.write(iField1, 1);
        w.write(iField2, 2);
        w.write(lField3, 3);
        w.write(iField4, 4);
        w.write(iField5, 5);
        w.write(sMsg, 6);
        w.write(lField7, 7);
        w.write(sProtoName, 8);
        w.write(lField9, 9);
        w.write(vStreamName, 10);
    }
    void readFrom(taf::JceReader& r);
};

struct GetInfoFromVGReq : VGReqFields {
    static constexpr std::string_view typeName() { return "KOVA.GetInfoFromVGReq"; }
};

struct GetInfoFromCdnVGReq : VGReqFields {
    static constexpr std::string_view typeName() { return "KOVA.GetInfoFromCdnVGReq"; }
};

struct GetInfoFromVGRsp {
    int64_t lUid = 0;
    int64_t ServerId = 0;
    taf::JceBytes sMsg;
    int64_t iUri = 0;
    std::string sProtoName;

    static constexpr std::string_view typeName() { return "KOVA.GetInfoFromVGRsp"; }
    template <class W>
    void writeTo(W& w) const {
        w.write(lUid, 0);
        w.write(ServerId, 1);
        w.write(sMsg, 2);
        w.write(iUri, 3);
        w.write(sProtoName, 4);
    }
    void readFrom(taf::JceReader& r);
    std::ostream& display(std::ostream& os, int level = 0, TextFilter filter = nullptr) const;
};

struct MetricUser {
    int64_t lUid = 0;
    std::string sField1;
    std::string sField2;
    std::string sUserAgent;

    template <class W>
    void writeTo(W& w) const {
        w.write(lUid, 0);
        w.write(sField1, 1);
        w.write(sField2, 2);
        w.write(sUserAgent, 3);
    }
    void readFrom(taf::JceReader& r);
};

struct MetricDimension {
    std::string sName;
    std::string sValue;

    template <class W>
    void writeTo(W& w) const {
        w.write(sName, 0);
        w.write(sValue, 1);
    }
    void readFrom(taf::JceReader& r);
};

struct MetricField {
    std::string sName;
    double dValue = 0.0;

    template <class W>
    void writeTo(W& w) const {
        w.write(sName, 0);
        w.write(dValue, 1);
    }
    void readFrom(taf::JceReader& r);
};

struct MetricDetail {
    std::string sMetricName;
    int64_t lTime = 0;
    std::vector<MetricDimension> vDimension;
    std::vector<MetricField> vField;

    template <class W>
    void writeTo(W& w) const {
        w.write(sMetricName, 0);
        w.write(lTime, 1);
        w.write(vDimension, 2);
        w.write(vField, 3);
    }
    void readFrom(taf::JceReader& r);
};

struct MetricDetailSet {
    MetricUser tUser;
    std::vector<MetricDetail> vDetail;

    static constexpr std::string_view typeName() { return "KOVA.MetricDetailSet"; }
    template <class W>
    void writeTo(W& w) const {
        w.write(tUser, 0);
        w.write(vDetail, 1);
    }
    void readFrom(taf::JceReader& r);
};

}  // namespace KOVA

#endif  // VELMORA_MESSAGES_KOVA_H_
