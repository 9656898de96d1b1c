/*
 * POSIX builds never run under Wine, so the answer is false.
 */
#include "common/testing/under_wine.h"

namespace velmora::testing {

bool UnderWine() {
    return false;
}

}  // namespace velmora::testing
