// Loads the Velmora library at run time, the way a host application does.
#ifndef VELMORA_TOOLS_LIBRARY_LOADER_H_
#define VELMORA_TOOLS_LIBRARY_LOADER_H_

#include <string>

#include "velmora/velmora.h"

class LibraryLoader {
  public:
    LibraryLoader() = default;
    ~LibraryLoader();
    LibraryLoader(const LibraryLoader&) = delete;
    LibraryLoader& operator=(const LibraryLoader&) = delete;

    // The library's file: velmora.dll beside this program; libvelmora.so.MAJOR
    // beside it or in ../lib.
    static std::string defaultPath();
    // Loads `path` and finds CreateInstance_Velmora; on failure `error` says why.
    bool load(const std::string& path, std::string* error);
    CreateInstance_Velmora_fn factory() const { return factory_; }

  private:
    void* module_ = nullptr;
    CreateInstance_Velmora_fn factory_ = nullptr;
};

#endif  // VELMORA_TOOLS_LIBRARY_LOADER_H_
