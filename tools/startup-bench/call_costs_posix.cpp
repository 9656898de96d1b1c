#include <sys/resource.h>

#include "call_costs.h"

CallCosts callCosts() {
    struct rusage usage {};
#ifdef RUSAGE_THREAD
    ::getrusage(RUSAGE_THREAD, &usage);
#endif
    return {usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_minflt + usage.ru_majflt};
}
