#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "tools/library-loader/library_loader.h"
#include "velmora/version.h"

LibraryLoader::~LibraryLoader() {
    if (module_) ::dlclose(module_);
}

std::string LibraryLoader::defaultPath() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = ".";
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        dir = exe.substr(0, exe.find_last_of('/'));
    }
    // By its SONAME, as the dynamic linker would: beside this program in the
    // build tree, in ../lib in an installed tree.
    const std::string name = "libvelmora.so." + std::to_string(VELMORA_VERSION_MAJOR);
    const std::string beside = dir + "/" + name;
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return dir + "/../lib/" + name;
}

bool LibraryLoader::load(const std::string& path, std::string* error) {
    module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        *error = ::dlerror();
        return false;
    }
    factory_ =
        reinterpret_cast<CreateInstance_Velmora_fn>(::dlsym(module_, "CreateInstance_Velmora"));
    if (!factory_) {
        *error = "CreateInstance_Velmora not found in " + path;
        return false;
    }
    return true;
}
