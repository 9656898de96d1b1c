/*
 * Asks dladdr which loaded object holds CreateInstance_Velmora, then resolves its path with
 * realpath, so a SONAME link yields its target file, and returns the text after "libvelmora.so.".
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "library_version.h"
#include "velmora/velmora.h"

std::string loadedLibraryVersion() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&CreateInstance_Velmora), &info) == 0 ||
        info.dli_fname == nullptr) {
        return "?dladdr found no library";
    }
    char real[PATH_MAX];
    if (::realpath(info.dli_fname, real) == nullptr)
        return "?no file " + std::string(info.dli_fname);
    const std::string path = real;
    const std::string stem = "libvelmora.so.";
    // rfind takes the last match, so an earlier folder of the same name is passed over.
    const size_t at = path.rfind(stem);
    if (at == std::string::npos) return "?unexpected file " + path;
    return path.substr(at + stem.size());
}
