/*
 * Decodes the KOVA service structs from a JCE reader and prints three of them as indented text.
 * Each readFrom first resets its struct to defaults, then reads every field by tag as optional, so
 * an absent tag keeps its default and a reused object carries nothing over from an earlier read.
 * The display methods use the helpers below: displayValue for single values, displayList for
 * string lists and byte arrays, and displayStructList for lists of records. displayStructList
 * calls each element's own display two tab levels deeper. The optional filter is applied only
 * where a string or a single character is written.
 */
#include "messages/kova.h"

namespace KOVA {

namespace {

// Writes one tab per level, so a level of zero or less writes nothing; it returns the stream so a
// caller can chain the name after it.
std::ostream& tabs(std::ostream& os, int level) {
    for (int i = 0; i < level; ++i) os << '\t';
    return os;
}

// Writes a value; texts through the filter, when there is one.
template <class T>
void put(std::ostream& os, const T& value, TextFilter) {
    // Numbers ignore the filter, since only text could break a log line.
    os << value;
}
void put(std::ostream& os, const std::string& value, TextFilter filter) {
    if (filter)
        os << filter(value);
    else
        os << value;
}
// A single character is wrapped as a one-character view, so the filter treats each element of a
// byte list as text.
void put(std::ostream& os, char value, TextFilter filter) {
    if (filter)
        os << filter(std::string_view(&value, 1));
    else
        os << value;
}

template <class T>
void displayValue(std::ostream& os, int level, const char* name, const T& value,
                  TextFilter filter) {
    // Writes one line, for example "\tiTime: 5\n" for level 1 and a value of 5.
    tabs(os, level) << name << ": ";
    put(os, value, filter);
    os << '\n';
}

// Byte arrays (one character per element) and string lists.
template <class List>
void displayList(std::ostream& os, int level, const char* name, const List& list,
                 TextFilter filter) {
    // The element count comes before the bracket; an empty list closes on the same line, as in
    // "sProxy: 0, []".
    tabs(os, level) << name << ": " << list.size() << ", [";
    if (list.empty()) {
        os << "]\n";
        return;
    }
    // A non-empty list puts each element on its own line one tab deeper, with the closing bracket
    // back at the list's own level.
    os << '\n';
    for (const auto& e : list) {
        tabs(os, level + 1);
        put(os, e, filter);
        os << '\n';
    }
    tabs(os, level) << "]\n";
}

template <class List>
void displayStructList(std::ostream& os, int level, const char* name, const List& list,
                       TextFilter filter) {
    tabs(os, level) << name << ": " << list.size() << ", [";
    if (list.empty()) {
        os << "]\n";
        return;
    }
    os << '\n';
    for (const auto& e : list) {
        // Each record sits in braces one level deeper, with its fields at level + 2. An entry in
        // vProxyList shown at level 0 prints "\t{", then "\t\teProxyType: ...", then "\t}".
        tabs(os, level + 1) << "{\n";
        e.display(os, level + 2, filter);
        tabs(os, level + 1) << "}\n";
    }
    tabs(os, level) << "]\n";
}

}  // namespace

void LaunchUser::readFrom(taf::JceReader& r) {
    *this = LaunchUser{};
    r.read(lUid, 0, false);
    r.read(sField1, 1, false);
    r.read(sField2, 2, false);
    r.read(sField3, 3, false);
    r.read(sField4, 4, false);
    r.read(iField5, 5, false);
}

void LaunchApp::readFrom(taf::JceReader& r) {
    *this = LaunchApp{};
    r.read(sMachineId, 1, false);
    r.read(sField2, 2, false);
    r.read(sField3, 3, false);
    r.read(sField4, 4, false);
}

void LaunchClient::readFrom(taf::JceReader& r) {
    *this = LaunchClient{};
    r.read(iField0, 0, false);
    r.read(iField1, 1, false);
    r.read(tApp, 2, false);
}

void LiveLaunchReq::readFrom(taf::JceReader& r) {
    *this = LiveLaunchReq{};
    r.read(tUser, 0, false);
    r.read(tClient, 1, false);
}

void LiveProxyEntry::readFrom(taf::JceReader& r) {
    eProxyType = 0;
    sProxy.clear();
    r.read(eProxyType, 0, false);
    r.read(sProxy, 1, false);
}

std::ostream& LiveProxyEntry::display(std::ostream& os, int level, TextFilter filter) const {
    displayValue(os, level, "eProxyType", eProxyType, filter);
    displayList(os, level, "sProxy", sProxy, filter);
    return os;
}

void LiveLaunchRsp::readFrom(taf::JceReader& r) {
    sGuid.clear();
    iTime = 0;
    vProxyList.clear();
    eAccess = 0;
    sClientIp.clear();
    r.read(sGuid, 0, false);
    r.read(iTime, 1, false);
    r.read(vProxyList, 2, false);
    r.read(eAccess, 3, false);
    r.read(sClientIp, 4, false);
}

std::ostream& LiveLaunchRsp::display(std::ostream& os, int level, TextFilter filter) const {
    displayValue(os, level, "sGuid", sGuid, filter);
    displayValue(os, level, "iTime", iTime, filter);
    displayStructList(os, level, "vProxyList", vProxyList, filter);
    displayValue(os, level, "eAccess", eAccess, filter);
    displayValue(os, level, "sClientIp", sClientIp, filter);
    return os;
}

void VGReqFields::readFrom(taf::JceReader& r) {
    // The request subtypes add no fields, so resetting this base part resets the whole object.
    static_cast<VGReqFields&>(*this) = VGReqFields{};
    r.read(lUid, 0, false);
    r.read(iField1, 1, false);
    r.read(iField2, 2, false);
    r.read(lField3, 3, false);
    r.read(iField4, 4, false);
    r.read(iField5, 5, false);
    r.read(sMsg, 6, false);
    r.read(lField7, 7, false);
    r.read(sProtoName, 8, false);
    r.read(lField9, 9, false);
    r.read(vStreamName, 10, false);
}

void GetInfoFromVGRsp::readFrom(taf::JceReader& r) {
    lUid = 0;
    ServerId = 0;
    sMsg.clear();
    iUri = 0;
    sProtoName.clear();
    r.read(lUid, 0, false);
    r.read(ServerId, 1, false);
    r.read(sMsg, 2, false);
    r.read(iUri, 3, false);
    r.read(sProtoName, 4, false);
}

std::ostream& GetInfoFromVGRsp::display(std::ostream& os, int level, TextFilter filter) const {
    displayValue(os, level, "lUid", lUid, filter);
    displayValue(os, level, "ServerId", ServerId, filter);
    // sMsg is a byte array, so it prints its byte count and then one element per line rather than
    // a single string.
    displayList(os, level, "sMsg", sMsg, filter);
    displayValue(os, level, "iUri", iUri, filter);
    displayValue(os, level, "sProtoName", sProtoName, filter);
    return os;
}

void MetricUser::readFrom(taf::JceReader& r) {
    *this = MetricUser{};
    r.read(lUid, 0, false);
    r.read(sField1, 1, false);
    r.read(sField2, 2, false);
    r.read(sUserAgent, 3, false);
}

void MetricDimension::readFrom(taf::JceReader& r) {
    *this = MetricDimension{};
    r.read(sName, 0, false);
    r.read(sValue, 1, false);
}

void MetricField::readFrom(taf::JceReader& r) {
    *this = MetricField{};
    r.read(sName, 0, false);
    r.read(dValue, 1, false);
}

void MetricDetail::readFrom(taf::JceReader& r) {
    *this = MetricDetail{};
    r.read(sMetricName, 0, false);
    r.read(lTime, 1, false);
    r.read(vDimension, 2, false);
    r.read(vField, 3, false);
}

// MetricDetailSet and its nested records define no display, so only readFrom and writeTo serve
// them.
void MetricDetailSet::readFrom(taf::JceReader& r) {
    *this = MetricDetailSet{};
    r.read(tUser, 0, false);
    r.read(vDetail, 1, false);
}

}  // namespace KOVA
