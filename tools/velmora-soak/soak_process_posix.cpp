#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "soak_process.h"

const char* handleKind() {
    return "descriptors";
}

ProcessCounts measureProcess() {
    ProcessCounts counts;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0;
        if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2)
            counts.residentBytes = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        std::fclose(statm);
    }
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(fds)) {
            if (e->d_name[0] != '.') ++counts.handles;
        }
        closedir(fds);
        --counts.handles;  // the directory's own
    }
    return counts;
}

void setEnvironment(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
}

bool chunkedCutMayPass() {
    return false;
}
