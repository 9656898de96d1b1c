// What the soak driver asks of its own process, per platform
// (soak_process_posix.cpp, soak_process_win.cpp).
#ifndef VELMORA_TOOLS_VELMORA_SOAK_SOAK_PROCESS_H_
#define VELMORA_TOOLS_VELMORA_SOAK_SOAK_PROCESS_H_

#include <cstdint>
#include <string>

struct ProcessCounts {
    // Resident memory in bytes; 0 where the soak does not hold it flat.
    uint64_t residentBytes = 0;
    // Open descriptors (linux) or handles (Windows).
    uint64_t handles = 0;
};

// What ProcessCounts::handles counts: "descriptors" or "handles".
const char* handleKind();
ProcessCounts measureProcess();
// Whether a chunked reply cut short can pass as whole. WinInet hides the
// chunks and ends its reads alike at the last chunk and where the
// connection ended; the library tells them apart by whether WinInet closed
// the connection, which says nothing when the request asked for the close
// (fresh connections), and which Wine's WinInet at times reports only later.
bool chunkedCutMayPass();
// Sets a variable of the process environment, where the library's init
// reads its settings (UTF-8).
void setEnvironment(const std::string& name, const std::string& value);

#endif  // VELMORA_TOOLS_VELMORA_SOAK_SOAK_PROCESS_H_
