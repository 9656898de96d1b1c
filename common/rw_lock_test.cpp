#include "common/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

using Shared = std::shared_lock<common::rw_lock>;
using Exclusive = std::unique_lock<common::rw_lock>;

// Readers hold the lock together; a writer holds it alone, and those who
// wait for it get it once it is given back.
TEST(RwLockTest, ReadersShareItAndAWriterHoldsItAlone) {
    common::rw_lock lock;
    {
        Shared reading(lock);
        bool alsoRead = false;
        std::thread other([&] {  // does not return while readers exclude each other
            Shared also(lock);
            alsoRead = true;
        });
        other.join();
        EXPECT_TRUE(alsoRead);
    }
    std::atomic<int> entered{0};
    Exclusive writing(lock);
    std::thread reader([&] {
        Shared r(lock);
        ++entered;
    });
    std::thread writer([&] {
        Exclusive w(lock);
        ++entered;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(entered, 0);
    writing.unlock();
    reader.join();
    writer.join();
    EXPECT_EQ(entered, 2);
}

}  // namespace
