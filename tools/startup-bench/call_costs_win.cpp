#include "call_costs.h"

// Windows keeps no per-thread count of these that a host can read cheaply.
CallCosts callCosts() {
    return {};
}
