/*
 * Checks how invokable objects bind to their creating thread. Objects made on one thread share its
 * helper, and a new thread gets its own. The helper count falls when a thread exits, and
 * shared_from_this works only under a shared owner.
 */
#include "common/invokable.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/sys.h"

namespace {

class Thing : public tools::invokable<Thing> {};

TEST(Invokable, SameThreadSharesHelperAndIdsAreConsecutive) {
    Thing a, b;
    EXPECT_EQ(a.threadHelper(), b.threadHelper());
    // The ids are consecutive only when no other thread takes an id between a and b.
    EXPECT_EQ(b.objectId(), a.objectId() + 1);
    EXPECT_EQ(a.threadHelper()->threadId(), common::current_thread_id());
}

TEST(Invokable, NewThreadGetsItsOwnHelper) {
    Thing here;
    tools::invoke_helper* there = nullptr;
    uint32_t thereTid = 0, helperTid = 1;
    std::thread([&] {
        Thing t;
        there = t.threadHelper();
        thereTid = common::current_thread_id();
        helperTid = t.threadHelper()->threadId();
    }).join();
    EXPECT_NE(there, here.threadHelper());
    EXPECT_EQ(helperTid, thereTid);
}

// A thread's helper lives until the thread exits, however long the objects
// made on it live.
TEST(Invokable, AThreadsHelperIsReleasedWhenTheThreadExits) {
    const uint64_t before = tools::invoke_helpers_alive();
    uint64_t during = 0;
    std::unique_ptr<Thing> outlives;
    std::thread([&] {
        Thing t;
        outlives = std::make_unique<Thing>();
        during = tools::invoke_helpers_alive();
    }).join();
    EXPECT_EQ(during, before + 1);
    // outlives still exists here, yet the helper of the thread that made it is already gone.
    EXPECT_EQ(tools::invoke_helpers_alive(), before);
}

TEST(Invokable, DirectlyCreatedObjectHasNoSharedOwner) {
    auto* t = new Thing();
    // new alone gives no shared owner, so the weak self-reference is empty.
    EXPECT_TRUE(t->weak_from_this().expired());
    // The object is deleted through the base pointer, so iinvokable's virtual destructor has to
    // run Thing's.
    delete static_cast<tools::iinvokable*>(t);
    auto owned = std::make_shared<Thing>();
    EXPECT_EQ(owned->shared_from_this(), owned);
}

}  // namespace
