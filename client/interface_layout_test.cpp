// The binary interface a host is compiled against: the slot of each virtual
// function in its table, as velmora.h declares them. In the Itanium C++ ABI
// (GCC and clang, MinGW's included) a pointer to a virtual member function
// holds 1 plus the byte offset of its slot in the table, and an adjustment of
// the object pointer; a host built against the header calls through exactly
// these slots, so reordering the header breaks every host built before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "client/velmora_impl.h"
#include "velmora/velmora.h"

namespace {

struct Slot {
    intptr_t index;  // -1: not a virtual function
    intptr_t adjustment;
    bool operator==(const Slot& o) const { return index == o.index && adjustment == o.adjustment; }
};

template <class MemberFunction>
Slot SlotOf(MemberFunction member) {
    static_assert(sizeof member == 2 * sizeof(intptr_t), "an Itanium member function pointer");
    intptr_t words[2];
    std::memcpy(words, &member, sizeof words);
    if ((words[0] & 1) == 0) return Slot{-1, words[1]};
    return Slot{(words[0] - 1) / static_cast<intptr_t>(sizeof(void*)), words[1]};
}

TEST(InterfaceLayout, IVelmoraSlotsAndTheSlotsAfterThem) {
    const struct {
        const char* name;
        Slot slot;
        intptr_t expected;
    } cases[] = {
        {"init", SlotOf(&IVelmora::init), 0},
        {"release", SlotOf(&IVelmora::release), 1},
        {"doLaunch", SlotOf(&IVelmora::doLaunch), 2},
        {"requestKovaVpList", SlotOf(&IVelmora::requestKovaVpList), 3},
        {"setCallback", SlotOf(&IVelmora::setCallback), 4},
        {"reportDetailV2", SlotOf(&IVelmora::reportDetailV2), 5},
        {"IVelmoraP2P::reqAudienceP2PVPList", SlotOf(&IVelmoraP2P::reqAudienceP2PVPList), 6},
        {"IVelmoraText::requestKovaVpListRecord", SlotOf(&IVelmoraText::requestKovaVpListRecord),
         7},
        {"IVelmoraText::reqAudienceP2PVPListText", SlotOf(&IVelmoraText::reqAudienceP2PVPListText),
         8},
        {"IVelmoraControl::initWithOptions", SlotOf(&IVelmoraControl::initWithOptions), 9},
        {"IVelmoraControl::libraryVersion", SlotOf(&IVelmoraControl::libraryVersion), 10},
        {"IVelmoraControl::libraryVersionNumber", SlotOf(&IVelmoraControl::libraryVersionNumber),
         11},
        {"IVelmoraControl::doLaunchId", SlotOf(&IVelmoraControl::doLaunchId), 12},
        {"IVelmoraControl::requestKovaVpListRecordId",
         SlotOf(&IVelmoraControl::requestKovaVpListRecordId), 13},
        {"IVelmoraControl::reqAudienceP2PVPListTextId",
         SlotOf(&IVelmoraControl::reqAudienceP2PVPListTextId), 14},
        {"IVelmoraControl::reportDetailV2Id", SlotOf(&IVelmoraControl::reportDetailV2Id), 15},
        // The implementation's own table: the same slots, with IVelmora at
        // the start of the object (no adjustment of the host's pointer).
        {"CVelmoraImpl::init", SlotOf(&CVelmoraImpl::init), 0},
        {"CVelmoraImpl::reportDetailV2", SlotOf(&CVelmoraImpl::reportDetailV2), 5},
        {"CVelmoraImpl::reqAudienceP2PVPList", SlotOf(&CVelmoraImpl::reqAudienceP2PVPList), 6},
        {"CVelmoraImpl::reqAudienceP2PVPListText", SlotOf(&CVelmoraImpl::reqAudienceP2PVPListText),
         8},
        {"CVelmoraImpl::initWithOptions", SlotOf(&CVelmoraImpl::initWithOptions), 9},
        {"CVelmoraImpl::reportDetailV2Id", SlotOf(&CVelmoraImpl::reportDetailV2Id), 15},
    };
    for (const auto& c : cases) EXPECT_EQ(c.slot, (Slot{c.expected, 0})) << c.name;
}

TEST(InterfaceLayout, IVelmoraCallbackSlots) {
    EXPECT_EQ(SlotOf(&IVelmoraCallback::onLaunchResult), (Slot{0, 0}));
    EXPECT_EQ(SlotOf(&IVelmoraCallback::onProxyListResult), (Slot{1, 0}));
    EXPECT_EQ(SlotOf(&IVelmoraCallback::onRequestCompleted), (Slot{2, 0}));
}

TEST(InterfaceLayout, TheExportReturnsTheClientAtItsInterface) {
    IVelmora* v = CreateInstance_Velmora();
    ASSERT_NE(v, nullptr);
    // The host's pointer is the object's address: the slots above are the
    // object's first table.
    EXPECT_EQ(static_cast<void*>(static_cast<CVelmoraImpl*>(v)), static_cast<void*>(v));
    v->release();
}

}  // namespace
