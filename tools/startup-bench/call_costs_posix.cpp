#include <sys/resource.h>
#include <time.h>

#include "call_costs.h"

CallCosts callCosts() {
    struct rusage usage {};
#ifdef RUSAGE_THREAD
    ::getrusage(RUSAGE_THREAD, &usage);
#endif
    struct timespec cpu {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return {usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_minflt + usage.ru_majflt,
            static_cast<int64_t>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec};
}
