// The WMI value in a fresh process: the first read only starts the background
// query; a read after the query has stored its result gives the full text.
// Alone in its program so that nothing reads the value first.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "identity/fingerprint_sources.h"

namespace identity {
namespace {

TEST(WmiSource, FirstReadIsEmptyALaterOneFull) {
    ASSERT_EQ(wmiQueryState(), 0);
    EXPECT_EQ(wmiString(), "");
    EXPECT_NE(wmiQueryState(), 0);

    // Not a timing check: the bound only keeps a broken query from hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (wmiQueryState() != 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(wmiQueryState(), 2) << "the query thread never stored a result";

    const std::string full = wmiString();
    EXPECT_FALSE(full.empty());
    EXPECT_EQ(wmiString(), full);
    std::cout << "wmi: " << full << "\n";
}

}  // namespace
}  // namespace identity
