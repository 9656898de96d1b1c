// Whether the test runs under Wine rather than Windows, for the few tests of
// behaviour that Wine's WinInet does not have (they are skipped there, with
// the reason).
#ifndef VELMORA_NETWORK_TESTING_UNDER_WINE_H_
#define VELMORA_NETWORK_TESTING_UNDER_WINE_H_

namespace velmora::testing {

bool UnderWine();

}  // namespace velmora::testing

#endif  // VELMORA_NETWORK_TESTING_UNDER_WINE_H_
