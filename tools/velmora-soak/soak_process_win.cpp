#include <windows.h>

#include <cstdint>

#include "common/text_win.h"
#include "soak_process.h"

namespace {

// The handles of the process, found one by one: handle values are
// multiples of 4, handed out from the lowest free one up, so the search
// ends after a long run of values that are no handle.
DWORD probeHandles() {
    DWORD found = 0;
    for (uintptr_t value = 4, missing = 0; missing < 4096; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++found;
            missing = 0;
        } else {
            ++missing;
        }
    }
    return found;
}

}  // namespace

const char* handleKind() {
    return "handles";
}

ProcessCounts measureProcess() {
    ProcessCounts counts;
    DWORD handles = 0;
    // Wine answers 0 (its GetProcessHandleCount is a stub): there the
    // handles are counted one by one.
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &handles) || handles == 0)
        handles = probeHandles();
    counts.handles = handles;
    return counts;
}

void setEnvironment(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(common::utf8_to_wide(name).c_str(),
                              common::utf8_to_wide(value).c_str());
}

bool chunkedCutMayPass() {
    return true;
}
