// What a call met on the calling thread besides its own work, from the
// operating system's counts for the thread (call_costs_posix.cpp,
// call_costs_win.cpp; zeros where it keeps none).
#ifndef VELMORA_TOOLS_STARTUP_BENCH_CALL_COSTS_H_
#define VELMORA_TOOLS_STARTUP_BENCH_CALL_COSTS_H_

#include <cstdint>

struct CallCosts {
    int64_t voluntarySwitches = 0;    // the thread waited: a lock, a condition, I/O
    int64_t involuntarySwitches = 0;  // the thread was preempted
    int64_t pageFaults = 0;
    int64_t cpuNs = 0;  // processor time the thread spent

    CallCosts operator-(const CallCosts& earlier) const {
        return {voluntarySwitches - earlier.voluntarySwitches,
                involuntarySwitches - earlier.involuntarySwitches, pageFaults - earlier.pageFaults,
                cpuNs - earlier.cpuNs};
    }
};

// The calling thread's counts so far.
CallCosts callCosts();

#endif  // VELMORA_TOOLS_STARTUP_BENCH_CALL_COSTS_H_
