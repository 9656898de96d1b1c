// Whether the test runs under Wine rather than Windows, for the few tests of
// behaviour that Wine does not have, of WinInet or of files (they are skipped
// there, with the reason).
#ifndef VELMORA_COMMON_TESTING_UNDER_WINE_H_
#define VELMORA_COMMON_TESTING_UNDER_WINE_H_

namespace velmora::testing {

bool UnderWine();

}  // namespace velmora::testing

#endif  // VELMORA_COMMON_TESTING_UNDER_WINE_H_
