// The proxy-list requests that both hosts of this test make, as C values: the
// host built for the Visual C++ ABI passes them to the text-typed slots, the
// MinGW host turns them into the std::string slots' arguments. Each host
// includes velmora/velmora.h first (with or without VELMORA_NO_STD_STRING).
#ifndef VELMORA_TESTS_MSVC_HOST_REQUESTS_H_
#define VELMORA_TESTS_MSVC_HOST_REQUESTS_H_

// A NUL inside, UTF-8 and a byte that is no UTF-8.
#define VELMORA_TEST_ODD_TEXT "t\0w\xc3\xa9\xff"
static const uint32_t kOddTextLen = 6;

// The video proxy-list requests, made first, in this order.
static const VpListRecord kVpRequests[] = {
    // Audience, one stream name given as the first 2 bytes of "abc".
    {true, false, false, 66, 2000, 11, 22, 33, 3, "abc", 2, 0, nullptr, 0, nullptr, 0},
    // Audience, no name; a pointer with length 0 is no name either.
    {false, false, false, 1, 10000, 12, 0, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0},
    {false, false, false, 1, 10000, 12, 0, 0, 0, "x", 0, 0, nullptr, 0, nullptr, 0},
    // Presenter with both texts, every number far from zero.
    {true, true, true, 4294967295u, 8000, 18446744073709551615ull, 9223372036854775807ull,
     1234567890123ull, 0, "live-1", 6, 7, VELMORA_TEST_ODD_TEXT, kOddTextLen, "second", 6},
    // Presenter without texts, another use case.
    {false, true, false, 2, 0, 13, 14, 0, 1, nullptr, 0, 0, nullptr, 0, "unused", 0},
};

// The P2P proxy-list requests, made after them.
struct P2PRequest {
    const char* name;
    uint32_t nameLen;
    uint32_t rate;
    uint64_t uid;
};
static const P2PRequest kP2PRequests[] = {
    {"stream-x", 8, 2000000, 5},
    {nullptr, 0, 10000000, 6},  // the empty name
    {VELMORA_TEST_ODD_TEXT, kOddTextLen, 2000, 18446744073709551615ull},
};

static const uint32_t kVpRequestCount = sizeof kVpRequests / sizeof kVpRequests[0];
// Before the video request of this index both hosts make two requests that
// are refused (a null record, a null name with a length): they take request
// ids too, so the ids of the requests after them match in both records.
static const uint32_t kRefuseBefore = 3;
static const uint32_t kRefusedCount = 2;
static const uint32_t kP2PRequestCount = sizeof kP2PRequests / sizeof kP2PRequests[0];

#endif  // VELMORA_TESTS_MSVC_HOST_REQUESTS_H_
